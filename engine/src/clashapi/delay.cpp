// One test is a small state machine on one strand: dial -> write HEAD -> read until the blank line,
// raced against a timer. Whichever finishes first reports; the loser finds `finished` set and only
// releases what it holds.
#include "clashapi/delay.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvex::clashapi {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string HeadRequest(const HttpUrl& url) {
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

struct DelayTest : std::enable_shared_from_this<DelayTest> {
  DelayTest(Executor ex, std::function<void(DelayResult)> done) : timer(ex), done(std::move(done)) {}

  asio::steady_timer timer;
  std::function<void(DelayResult)> done;
  Clock::time_point started = Clock::now();
  std::unique_ptr<Stream> stream;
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
    stream->AsyncWrite(asio::buffer(request), [self = shared_from_this()](boost::system::error_code wec, size_t) {
      if (wec) return self->Finish(DelayOutcome::kFailed);
      self->ReadHead();
    });
  }

  void ReadHead() {
    if (finished) return;
    stream->AsyncReadSome(asio::buffer(buf), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (self->finished) return;
      if (ec) return self->Finish(DelayOutcome::kFailed);
      self->head.append(self->buf.data(), n);
      if (CompleteResponseHead(self->head)) return self->Finish(DelayOutcome::kOk);
      if (self->head.size() > kMaxHead) return self->Finish(DelayOutcome::kFailed);
      self->ReadHead();
    });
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
  if (plan.url.tls) {
    // TLS probes are not supported by this engine yet; say so as a failed test rather than a fake delay.
    asio::post(ex, [t] { t->Finish(DelayOutcome::kFailed); });
    return;
  }
  t->request = HeadRequest(plan.url);
  t->timer.expires_after(plan.timeout);
  t->timer.async_wait([t](boost::system::error_code ec) {
    if (!ec) t->Finish(DelayOutcome::kTimeout);
  });
  view.DialThrough(plan.name, DestinationOf(plan.url), ex,
                   [t](boost::system::error_code ec, std::unique_ptr<Stream> s) { t->Connected(ec, std::move(s)); });
}

}  // namespace corvex::clashapi
