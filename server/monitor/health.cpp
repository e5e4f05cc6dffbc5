#include "monitor/health.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "log.h"
#include "platform/procattr.h"
#include "service/httpclient.h"
#include "session/engine.h"
#include "tunnel/kerneltun.h"
#include "tunnel/tunnel.h"

namespace zt {

namespace {

std::mutex healthMu;
// At start-up only Stale is set and no probe time is known.
healthSnapshot stored{.Stale = true};

}  // namespace

void setHealth(const healthSnapshot& s, HealthClock::time_point now) {
  std::lock_guard lk(healthMu);
  stored = s;
  // Overwrites whatever probe time the caller's snapshot carried.
  stored.checked = now;
}

healthSnapshot currentHealth(HealthClock::time_point now) {
  std::lock_guard lk(healthMu);
  // The comparison is strict: a snapshot exactly 45 s old is still returned, one of 46 s is not.
  // The stored record itself stays unchanged.
  if (!stored.checked || now - *stored.checked > healthStaleAfter) return healthSnapshot{.Stale = true};
  return stored;
}

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Runs the context until its work is done or the deadline passes; on a time-out the socket is closed
// and the cancelled operations are drained so that no handler outlives the caller's frame.
bool runUntil(asio::io_context& io, asio::ip::tcp::socket& sock, HealthClock::time_point deadline) {
  // A context that ran out of work stays stopped, and run_until would return at once without this
  // restart. proxyOK relies on it for its second phase.
  io.restart();
  io.run_until(deadline);
  if (io.stopped()) return true;
  error_code ignored;
  sock.close(ignored);
  io.restart();
  io.run();
  return false;
}

}  // namespace

bool proxyOK(std::chrono::milliseconds timeout, std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  // Starts as an error, so the connect counts as successful only after its handler has cleared it.
  error_code ec = asio::error::would_block;
  sock.async_connect({asio::ip::address_v4::loopback(), port}, [&](const error_code& e) { ec = e; });
  if (!runUntil(io, sock, HealthClock::now() + timeout) || ec) return false;

  // The exchange gets a fresh budget: with a timeout of 500 ms the whole call may take about one
  // second.
  auto deadline = HealthClock::now() + timeout;
  std::string req = std::string("GET ") + healthProbeURL + " HTTP/1.0\r\nHost: x\r\n\r\n";
  char buf[64];
  std::size_t got = 0;
  // The handlers refer to req, buf and got on this frame, which is valid because runUntil returns
  // only after they have finished. One read suffices, since any byte counts as an answer whatever
  // its HTTP status.
  asio::async_write(sock, asio::buffer(req), [&](const error_code&, std::size_t) {
    sock.async_read_some(asio::buffer(buf), [&](const error_code&, std::size_t n) { got = n; });
  });
  runUntil(io, sock, deadline);
  error_code ignored;
  sock.close(ignored);
  return got > 0;
}

namespace {

// Go's url.PathEscape / url.QueryEscape: unreserved bytes stay; a path segment also keeps the sub-delimiters
// the RFC allows in it, a query component keeps none and writes a blank as "+".
bool unreserved(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~'; }

// For example, "a b/c" becomes "a%20b%2Fc" as a path segment and "a+b%2Fc" as a query component.
// Iterating as unsigned char makes each byte of a UTF-8 character print as two hex digits.
std::string escape(const std::string& s, bool pathSegment) {
  std::string out;
  for (unsigned char c : s) {
    bool keep =
        unreserved(c) || (pathSegment && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@'));
    if (keep)
      out += static_cast<char>(c);
    else if (c == ' ' && !pathSegment)
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

// The probe URL is escaped as a query component so that its own "&" or "?" cannot be read as part
// of the outer query.
std::string delayURL(const std::string& apiBase, const std::string& tag, int timeoutMS, const std::string& probeURL) {
  return fmt::format("{}/proxies/{}/delay?timeout={}&url={}", apiBase, escape(tag, true), timeoutMS,
                     escape(probeURL, false));
}

probeResult channelHealthy(const std::string& tag, int timeoutMS, const std::string& apiBase,
                           const std::string& probeURL) {
  httpRequest req;
  req.url = delayURL(apiBase, tag, timeoutMS, probeURL);
  if (std::string secret = engineApiSecret(); !secret.empty())
    req.headers.emplace_back("Authorization", "Bearer " + secret);
  httpReply r = httpClient::send(req);
  if (r.err || r.status != 200) return {};
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("delay") || !j["delay"].is_number_integer()) return {};
  auto delay = j["delay"].get<std::int64_t>();
  if (delay <= 0) return {};
  return {true, delay};
}

namespace {

bool answers204(const std::string& url) {
  httpRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(4);
  req.bodyLimit = 4096;
  httpReply r = httpClient::send(req);
  return !r.err && (r.status == 200 || r.status == 204);
}

}  // namespace

// The fallback is requested only when the primary fails, so the worst case lasts as long as both
// requests together.
bool internetOK(const std::string& primary, const std::string& fallback) {
  return answers204(primary) || answers204(fallback);
}

namespace {

const char* kUDPBlocked =
    "隧道握手始终未完成。已确认你的网络能正常向外发送, 但服务器的回包到不了本机 —— 通常是宽带或路由器阻断了外部发起的 "
    "UDP。UDP 隧道在这类网络下无法建立, 可换用手机热点等其它网络验证。";

// Outside "wg" mode the direct outbound is probed. Within it, "wg-out" needs both kernel mode and
// an installed interface; otherwise the engine's own endpoint is used.
std::string probeTag(const std::string& chanMode) {
  if (chanMode != "wg") return "direct";
  return useKernelTunnel() && !kernelTunnelIface().empty() ? "wg-out" : "wg-ep";
}

// The direct outbound reaches the build's probe URL; the tunnel's reach what lies behind the relay.
const char* probeURLFor(const std::string& tag) { return tag == "direct" ? healthProbeURL : tunnelProbeURL; }

}  // namespace

void refreshHealth(const probeFn& probe, HealthClock::time_point now) {
  tunnelSnapshot t = snapshot();
  if (!t.wgReady) {
    setHealth({.State = "down", .Reason = t.wgError.empty() ? "隧道参数未就绪" : t.wgError}, now);
    return;
  }
  std::string tag = probeTag(t.chanMode);
  probeResult p = probe ? probe(tag) : channelHealthy(tag, 3000, clashAPIBase, probeURLFor(tag));
  auto elapsed = std::chrono::duration<double>(readyElapsed(now));
  double e = std::chrono::duration<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)).count();
  healthSnapshot h{.OK = p.ok, .DelayMS = p.ok ? p.delayMS : 0, .ElapsedSec = e};
  if (p.ok) {
    h.State = "up";
  } else if (e < 0) {
    h.State = "down";
    h.Reason = t.wgError.empty() ? "隧道参数未就绪, 未建立握手" : t.wgError;
  } else if (e >= static_cast<double>(handshakeGiveUp.count())) {
    h.State = "down";
    h.Reason = kUDPBlocked;
  } else {
    h.State = "pending";
  }
  setHealth(h, now);
}

void runHealthLoop(stopSignal& sig, loopClock& clock, const std::function<void()>& cycle) {
  runBeatLoop(sig, clock, healthPeriod, "[HEALTH] 探测 panic: ", cycle);
}

namespace {

std::atomic<bool> proxyUp{false};

}  // namespace

bool proxyAnswered() { return proxyUp.load(); }

void runProxyProbeLoop(stopSignal& sig, loopClock& clock, const std::function<bool()>& probe) {
  runBeatLoop(sig, clock, proxyProbePeriod, "[HEALTH] 探测 panic: ", [&probe] { proxyUp.store(probe()); });
}

bool restWatch::quietAfterBusy(HealthClock::time_point now, std::chrono::duration<double> cpu) {
  bool quiet = true;
  if (lastAt_ && now > *lastAt_) {
    std::chrono::duration<double> wall = now - *lastAt_;
    quiet = (cpu - lastCpu_).count() < restCpuShare * wall.count();
  }
  lastAt_ = now;
  lastCpu_ = cpu;
  bool trim = quiet && busy_;
  busy_ = !quiet;
  return trim;
}

namespace {

// The proxy probe's beat also looks for quiet spells: it is the monitor's shortest.
bool proxyBeat() {
  static restWatch rest;
  if (rest.quietAfterBusy(HealthClock::now(), processCpuTime())) releaseFreedMemory();
  return proxyOK(proxyProbeTimeout);
}

std::once_flag healthOnce;
std::mutex signalMu;
std::shared_ptr<stopSignal> healthSignal;
backgroundLoop healthLoop;
backgroundLoop proxyLoop;

}  // namespace

std::shared_ptr<stopSignal> healthStopSignal() {
  std::lock_guard lk(signalMu);
  return healthSignal;
}

void startProxyProbe(loopClock& clock, std::function<bool()> probe) {
  proxyLoop.start([&clock, probe = std::move(probe)](const std::shared_ptr<stopSignal>& sig) {
    runProxyProbeLoop(*sig, clock, probe);
  });
}

void stopProxyProbe() { proxyLoop.stop(HealthClock::now() + loopJoinBound); }

void probeProxyNow() { proxyLoop.wake(); }

void startHealthMonitor() {
  std::call_once(healthOnce, [] {
    auto sig = std::make_shared<stopSignal>();
    {
      std::lock_guard lk(signalMu);
      healthSignal = sig;
    }
    logMsg("[HEALTH] 隧道健康探测已启动 (周期 {}s)", healthPeriod.count());
    healthLoop.start(
        [](const std::shared_ptr<stopSignal>& own) { runHealthLoop(*own, realLoopClock(), [] { refreshHealth(); }); });
    startProxyProbe(realLoopClock(), proxyBeat);
  });
}

void probeHealthNow() {
  // Until this probe answers, a tunnel whose parameters are ready is pending: the snapshot of the last
  // cycle, taken before the start, would otherwise say it is down.
  if (snapshot().wgReady) setHealth({.State = "pending"});
  healthLoop.wake();
}

void stopHealthMonitor() {
  std::call_once(healthOnce, [] {});
  if (auto sig = healthStopSignal()) sig->close();
  auto deadline = HealthClock::now() + loopJoinBound;
  healthLoop.stop(deadline);
  proxyLoop.stop(deadline);
}

}  // namespace zt
