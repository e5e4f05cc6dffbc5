// The control API's HTTP server. One acceptor on the caller's thread; each connection gets a thread of
// its own (handlers may block for seconds on the remote service), at most kMaxConnections at once.
// A session only moves bytes: it reads a request head within the header time-out, reads the body up to
// the cap within the body time-out, hands both to handleRequest and writes the answer within the write
// time-out, so a peer that stalls holds one of the connection slots for seconds, never for good. Each
// session runs its own small io_context so that the stream's deadline applies to otherwise blocking
// reads and writes. The server listens on loopback only: its callers are this machine's client. Each
// connection's caller is the account owning its peer socket, looked up once at accept; a caller that may
// not drive the backend gets one answer per connection and a kept-alive connection ends after a bounded
// lifetime, so that no caller keeps a slot.
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "api/api.h"
#include "log.h"

namespace zt {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kBodyTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(5);
// A kept-alive connection is ended after its answer once it is this old, so no caller holds a slot for good.
constexpr auto kConnectionLifetime = std::chrono::minutes(2);
constexpr std::size_t kMaxConnections = 64;
// Of those, callers that may not drive the backend hold at most this many; the rest are closed at once,
// so that another account's flood of connections leaves the user's client its slots.
constexpr int kMaxStrangerConnections = 8;
constexpr std::size_t kMaxHeaderBytes = 1u << 20;
constexpr std::size_t kBodyChunk = 64u << 10;

// Counts live connections; the acceptor waits for a free slot before taking the next one.
class ConnectionSlots {
 public:
  void acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return active_ < kMaxConnections; });
    active_++;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      active_--;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t active_ = 0;
};

// Runs one asynchronous operation to its end on the session's own context.
template <typename Initiate>
error_code runOp(asio::io_context& io, Initiate&& initiate) {
  error_code result;
  initiate([&](error_code ec, std::size_t) { result = ec; });
  io.restart();
  io.run();
  return result;
}

using bodyParser = http::request_parser<http::buffer_body>;

enum class bodyRead { whole, capped, broken };

// Reads the body into `out` up to kMaxBodyBytes: whole, cut at the cap, or broken off (peer gone, deadline).
bodyRead readBody(asio::io_context& io, beast::tcp_stream& stream, beast::flat_buffer& buf, bodyParser& p,
                  std::string& out) {
  std::string chunk(kBodyChunk, '\0');
  while (!p.is_done() && out.size() < kMaxBodyBytes) {
    std::size_t room = std::min(kBodyChunk, kMaxBodyBytes - out.size());
    p.get().body().data = chunk.data();
    p.get().body().size = room;
    error_code ec = runOp(io, [&](auto h) { http::async_read(stream, buf, p, h); });
    out.append(chunk.data(), room - p.get().body().size);
    if (ec == http::error::need_buffer) continue;
    if (ec) return bodyRead::broken;
  }
  return p.is_done() ? bodyRead::whole : bodyRead::capped;
}

// The account behind the connection, asked once: the peer's socket keeps its owner for its life.
PeerLookup lookupCaller(const tcp::socket& sock) {
  error_code e1, e2;
  auto local = sock.local_endpoint(e1);
  auto remote = sock.remote_endpoint(e2);
  if (e1 || e2) return {std::nullopt, (e1 ? e1 : e2).message()};
  return peerLookupSlot()({local.address().to_string(), local.port(), remote.address().to_string(), remote.port()});
}

ApiRequest toApiRequest(const bodyParser& p, std::string body, const PeerLookup& caller) {
  const auto& h = p.get();
  ApiRequest r;
  r.caller = caller.account;
  r.callerError = caller.error;
  r.method = std::string(h.method_string());
  r.target = std::string(h.target());
  auto host = h.find(http::field::host);
  r.hasHost = host != h.end();
  if (r.hasHost) r.host = std::string(host->value());
  r.hasOrigin = h.find(http::field::origin) != h.end();
  if (auto site = h.find("Sec-Fetch-Site"); site != h.end()) r.fetchSite = std::string(site->value());
  r.body = std::move(body);
  return r;
}

// An answer to HEAD carries the head of the answer alone, Content-Length included.
error_code writeAnswer(asio::io_context& io, beast::tcp_stream& stream, const ApiResponse& a, unsigned version,
                       bool keepAlive, bool headOnly = false) {
  http::response<http::string_body> res{static_cast<http::status>(a.status), version};
  res.set(http::field::content_type, a.contentType);
  res.body() = a.body;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  if (headOnly) {
    http::response<http::empty_body> head{std::move(res.base())};
    return runOp(io, [&](auto h) { http::async_write(stream, head, h); });
  }
  return runOp(io, [&](auto h) { http::async_write(stream, res, h); });
}

bool expectsContinue(const bodyParser& p) {
  const auto& h = p.get();
  return h.version() >= 11 && !p.is_done() && beast::iequals(h[http::field::expect], "100-continue");
}

void writeContinue(asio::io_context& io, beast::tcp_stream& stream) {
  http::response<http::empty_body> res{http::status::continue_, 11};
  runOp(io, [&](auto h) { http::async_write(stream, res, h); });
}

// Counts a stranger's connection while it lives; `admitted` is false when the strangers' share is full.
class strangerSlot {
 public:
  explicit strangerSlot(bool stranger) : held_(stranger) {
    if (held_ && active().fetch_add(1) >= kMaxStrangerConnections) admitted = false;
  }
  ~strangerSlot() {
    if (held_) active().fetch_sub(1);
  }
  strangerSlot(const strangerSlot&) = delete;
  strangerSlot& operator=(const strangerSlot&) = delete;
  bool admitted = true;

 private:
  static std::atomic<int>& active() {
    static std::atomic<int> n{0};
    return n;
  }
  bool held_;
};

void serveConnection(std::shared_ptr<asio::io_context> io, tcp::socket sock, const std::string& listenAddr) {
  PeerLookup caller = lookupCaller(sock);
  // A stranger gets one answer per connection, so that its connections never sit on the slots.
  bool oneShot = !caller.account || !mayDriveBackend(*caller.account);
  strangerSlot share(oneShot);
  if (!share.admitted) return;
  auto endOfLife = std::chrono::steady_clock::now() + kConnectionLifetime;
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    bodyParser p;
    p.header_limit(kMaxHeaderBytes);
    p.body_limit(boost::none);
    stream.expires_after(kHeaderTimeout);
    error_code ec = runOp(*io, [&](auto h) { http::async_read_header(stream, buf, p, h); });
    if (ec) {
      if (ec.category() == error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream)
        writeAnswer(*io, stream, {400, "text/plain; charset=utf-8", "400 Bad Request"}, 11, false);
      break;
    }
    stream.expires_after(kBodyTimeout);
    if (expectsContinue(p)) writeContinue(*io, stream);
    std::string body;
    bodyRead got = readBody(*io, stream, buf, p, body);
    // A request that never fully arrived does nothing: its sender is gone or stalling.
    if (got == bodyRead::broken) break;
    // The handler may wait on the remote service for longer than any socket deadline.
    stream.expires_never();
    ApiResponse answer = handleRequest(toApiRequest(p, std::move(body), caller), listenAddr);
    bool keepAlive = got == bodyRead::whole && p.get().keep_alive() && !answer.close && !oneShot &&
                     std::chrono::steady_clock::now() < endOfLife;
    bool headOnly = p.get().method() == http::verb::head;
    stream.expires_after(kWriteTimeout);
    if (writeAnswer(*io, stream, answer, p.get().version(), keepAlive, headOnly) || !keepAlive) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

Result<tcp::endpoint> resolveListen(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Error::make("listen tcp {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  asio::io_context io;
  tcp::resolver resolver(io);
  error_code ec;
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return Error::make("listen tcp {}: {}", addr, ec ? ec.message() : "no address");
  return results.begin()->endpoint();
}

// System error texts as the platform's C library words them, first letter lowered ("address already in use").
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Errors after which accepting again makes sense (descriptor exhaustion, an aborted handshake).
bool transientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::interrupted ||
         ec.value() == ENFILE || ec.value() == EPROTO;
}

}  // namespace

Status checkListenAddr(const std::string& addr) {
  auto ep = resolveListen(addr);
  if (!ep) return ep.error();
  if (!ep->address().is_loopback())
    return Error::make(
        "拒绝监听 {}: 控制接口只能监听本机回环地址 (如 127.0.0.1:8090), 否则局域网内的任何人都能控制加速器", addr);
  return Status::Ok();
}

Status serveControlAPI(const std::string& addr) {
  if (Status st = checkListenAddr(addr); !st) return st;
  auto ep = resolveListen(addr);
  if (!ep) return ep.error();
  asio::io_context io;
  tcp::acceptor acceptor(io);
  error_code ec;
  const char* op = "socket";
  acceptor.open(ep->protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) op = "bind", acceptor.bind(ep.value(), ec);
  if (!ec) op = "listen", acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::make("listen tcp {}: {}: {}", addr, op, lowerFirst(ec.message()));
  static ConnectionSlots slots;
  for (;;) {
    slots.acquire();
    auto connIo = std::make_shared<asio::io_context>(1);
    tcp::socket sock = acceptor.accept(*connIo, ec);
    if (ec) {
      slots.release();
      if (!transientAcceptError(ec)) return Error::make("accept tcp {}: {}", addr, lowerFirst(ec.message()));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::thread([connIo, s = std::move(sock), addr]() mutable {
      try {
        serveConnection(connIo, std::move(s), addr);
      } catch (const std::exception& e) {
        logMsg("控制接口连接异常: {}", e.what());
      }
      slots.release();
    }).detach();
  }
}

}  // namespace zt
