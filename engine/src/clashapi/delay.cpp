// One test is a small state machine on one strand: dial -> (TLS handshake for https) -> write HEAD ->
// read until the blank line, raced against a timer. Whichever finishes first reports; the loser finds
// `finished` set and only releases what it holds.
#include "clashapi/delay.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace corvex::clashapi {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::optional<std::string> HeadRequest(const HttpUrl& url) {
  // Checked here again, whoever built `url`: these bytes go to the network as they are.
  if (url.path_query.empty() || url.path_query.front() != '/' || url.host_header.empty() ||
      HasControlOrBlank(url.path_query) || HasControlOrBlank(url.host_header))
    return std::nullopt;
  return "HEAD " + url.path_query + " HTTP/1.1\r\nHost: " + url.host_header +
         "\r\nUser-Agent: corvex-delay\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

bool CompleteResponseHead(std::string_view head) {
  if (head.find("\r\n\r\n") == std::string_view::npos) return false;
  return head.size() >= 12 && head.substr(0, 7) == "HTTP/1." && head[8] == ' ' && std::isdigit(head[9]) &&
         std::isdigit(head[10]) && std::isdigit(head[11]);
}

namespace {

constexpr size_t kMaxHead = 16 * 1024;
using boost::system::error_code;

// Lets asio's TLS stream run over whatever the outbound dialled (a socket, a tunnel connection...).
class StreamLayer {
 public:
  using executor_type = Executor;
  using lowest_layer_type = StreamLayer;
  explicit StreamLayer(Stream* s) : s_(s) {}
  executor_type get_executor() const { return s_->executor(); }
  lowest_layer_type& lowest_layer() { return *this; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    if (b.size() == 0) return asio::post(s_->executor(), [h] { (*h)(error_code(), 0); });
    s_->AsyncReadSome(b, [h](error_code ec, size_t n) { (*h)(ec, n); });
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    asio::const_buffer b = *asio::buffer_sequence_begin(buffers);
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    if (b.size() == 0) return asio::post(s_->executor(), [h] { (*h)(error_code(), 0); });
    s_->AsyncWrite(b, [h](error_code ec, size_t n) { (*h)(ec, n); });
  }

 private:
  Stream* s_;
};

// Certificates are checked against the system's trust store (OpenSSL's default paths, which honour
// SSL_CERT_FILE); loading it once keeps that cost out of every measured delay.
asio::ssl::context& TlsContext() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    boost::system::error_code ignored;
    c.set_default_verify_paths(ignored);
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

struct DelayTest : std::enable_shared_from_this<DelayTest> {
  DelayTest(Executor ex, std::function<void(DelayResult)> done) : timer(ex), done(std::move(done)) {}

  asio::steady_timer timer;
  std::function<void(DelayResult)> done;
  Clock::time_point started = Clock::now();
  std::unique_ptr<Stream> stream;
  std::unique_ptr<asio::ssl::stream<StreamLayer>> tls;  // over `stream`, for https
  std::string host;                                     // checked against the server's certificate
  std::string request, head;
  std::array<char, 2048> buf{};
  bool finished = false;

  void Finish(DelayOutcome outcome) {
    if (finished) return;
    finished = true;
    timer.cancel();
    if (stream) stream->Close();
    DelayResult r{outcome, 0};
    if (outcome == DelayOutcome::kOk) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      // A loopback answer can take under a millisecond; 0 would read as "no delay measured".
      r.delay_ms = static_cast<int>(std::max<long long>(1, ms));
    }
    auto cb = std::move(done);
    cb(r);
  }

  void Connected(boost::system::error_code ec, std::unique_ptr<Stream> s) {
    if (finished) {
      if (s) s->Close();
      return;
    }
    if (ec || !s) return Finish(DelayOutcome::kFailed);
    stream = std::move(s);
    if (host.empty()) return SendHead();
    if (!StartTls()) return Finish(DelayOutcome::kFailed);
    tls->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](error_code hec) {
      if (self->finished) return;
      if (hec) return self->Finish(DelayOutcome::kFailed);
      self->SendHead();
    });
  }

  // Names the server (SNI, for host names only) and pins the certificate check to the URL's host.
  bool StartTls() {
    tls = std::make_unique<asio::ssl::stream<StreamLayer>>(StreamLayer(stream.get()), TlsContext());
    SSL* ssl = tls->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    error_code ec;
    asio::ip::make_address(host, ec);
    if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
  }

  void SendHead() {
    auto next = [self = shared_from_this()](error_code wec, size_t) {
      if (self->finished) return;
      if (wec) return self->Finish(DelayOutcome::kFailed);
      self->ReadHead();
    };
    if (tls) return asio::async_write(*tls, asio::buffer(request), std::move(next));
    stream->AsyncWrite(asio::buffer(request), std::move(next));
  }

  void ReadHead() {
    if (finished) return;
    auto got = [self = shared_from_this()](error_code ec, size_t n) {
      if (self->finished) return;
      if (ec) return self->Finish(DelayOutcome::kFailed);
      self->head.append(self->buf.data(), n);
      if (CompleteResponseHead(self->head)) return self->Finish(DelayOutcome::kOk);
      if (self->head.size() > kMaxHead) return self->Finish(DelayOutcome::kFailed);
      self->ReadHead();
    };
    if (tls) return tls->async_read_some(asio::buffer(buf), std::move(got));
    stream->AsyncReadSome(asio::buffer(buf), std::move(got));
  }
};

Destination DestinationOf(const HttpUrl& url) {
  Destination d;
  d.port = url.port;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(url.host, ec);
  if (ec)
    d.host = url.host;
  else
    d.ip = ip;
  return d;
}

}  // namespace

void RunDelayTest(ControlView& view, const DelayPlan& plan, Executor ex, std::function<void(DelayResult)> done) {
  auto t = std::make_shared<DelayTest>(ex, std::move(done));
  auto request = HeadRequest(plan.url);
  if (!request) return asio::post(ex, [t] { t->Finish(DelayOutcome::kFailed); });
  if (plan.url.tls) t->host = plan.url.host;
  t->request = std::move(*request);
  t->timer.expires_after(plan.timeout);
  t->timer.async_wait([t](boost::system::error_code ec) {
    if (!ec) t->Finish(DelayOutcome::kTimeout);
  });
  view.DialThrough(plan.name, DestinationOf(plan.url), ex,
                   [t](boost::system::error_code ec, std::unique_ptr<Stream> s) { t->Connected(ec, std::move(s)); });
}

}  // namespace corvex::clashapi
