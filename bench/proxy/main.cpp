// Proxy benchmark: the engine exactly as the product hosts it (the backend ZintrailServer, started
// through POST /api/start_cx with the packaged template minus its TUN inbound: sniffing, DNS hijack,
// the private-range rule, find_process) against v2ray (SOCKS and HTTP inbounds, freedom outbound),
// both on loopback in the same run, each measured while the other idles, after 10,000 short
// connections left their TIME_WAIT rows in the machine's TCP table. Every ratio is written so that a
// value above 1 means corvex did better. The one-byte target speaks first (a banner on accept), so
// connect-to-first-byte is also the server-first connect time.
//
//   bench_proxy [seconds-per-phase]     (default 2; every phase also stops at a fixed count)
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "load.h"
#include "procs.h"

#ifndef BENCH_BACKEND
#error "BENCH_BACKEND must name the ZintrailServer program"
#endif
#ifndef BENCH_TEMPLATE
#error "BENCH_TEMPLATE must name the packaged engine template"
#endif

namespace {
using namespace bench;
namespace fs = std::filesystem;

constexpr int kIdleConnections = 1000;
constexpr int kTimeWaitRows = 10000;
constexpr uint64_t kMaxConnectsPerPhase = 40000;
constexpr uint64_t kMaxBulkBytes = 8ull << 30;

struct Figures {
  long idleRssKiB = 0, loadedRssKiB = 0;
  int idleOpened = 0;
  double bulkDownMiBs = 0, bulkUpMiBs = 0;
  double cpuSecondsPerGiB = 0;
  ConnectStats c1, c32, http32;
};

// The packaged template without its TUN inbound (which needs a privileged backend), with the mixed
// inbound and the Clash API moved to free ports so the run cannot collide with anything listening.
std::optional<std::string> shippedDocument(uint16_t mixedPort, uint16_t apiPort) {
  std::ifstream in(BENCH_TEMPLATE);
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  auto& inbounds = doc["inbounds"];
  nlohmann::json kept = nlohmann::json::array();
  for (auto& ib : inbounds) {
    if (ib.value("type", "") == "tun") continue;
    if (ib.value("type", "") == "mixed") ib["listen_port"] = mixedPort;
    kept.push_back(ib);
  }
  inbounds = kept;
  doc["experimental"]["clash_api"]["external_controller"] = fmt::format("127.0.0.1:{}", apiPort);
  return doc.dump(2);
}

std::string v2rayConfig(uint16_t socksPort, uint16_t httpPort) {
  return fmt::format(
      R"({{"log":{{"loglevel":"none"}},"inbounds":[)"
      R"({{"listen":"127.0.0.1","port":{},"protocol":"socks","settings":{{"auth":"noauth","udp":false}}}},)"
      R"({{"listen":"127.0.0.1","port":{},"protocol":"http","settings":{{}}}}],)"
      R"("outbounds":[{{"protocol":"freedom","settings":{{}}}}]}})",
      socksPort, httpPort);
}

Figures measure(const ChildProxy& p, uint16_t socksPort, uint16_t httpPort, const TargetServer& target,
                std::chrono::milliseconds phase) {
  Figures f;
  f.idleRssKiB = p.rssKiB();
  auto idle = openIdle(ProxyKind::Socks5, socksPort, target.bytePort(), kIdleConnections);
  f.idleOpened = static_cast<int>(idle.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f.loadedRssKiB = p.rssKiB();
  closeAll(idle);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double cpu0 = p.cpuSeconds();
  f.bulkDownMiBs = runBulk(ProxyKind::Socks5, socksPort, target.bulkPort(), phase, kMaxBulkBytes);
  f.bulkUpMiBs = runBulkUp(ProxyKind::Socks5, socksPort, target.sinkPort(), phase, kMaxBulkBytes);
  double gib = (f.bulkDownMiBs + f.bulkUpMiBs) * (static_cast<double>(phase.count()) / 1000.0) / 1024.0;
  f.cpuSecondsPerGiB = gib > 0 ? (p.cpuSeconds() - cpu0) / gib : 0;
  f.c1 = runConnectLoad(ProxyKind::Socks5, socksPort, target.bytePort(), 1, phase, kMaxConnectsPerPhase);
  f.c32 = runConnectLoad(ProxyKind::Socks5, socksPort, target.bytePort(), 32, phase, kMaxConnectsPerPhase);
  f.http32 = runConnectLoad(ProxyKind::HttpConnect, httpPort, target.bytePort(), 32, phase, kMaxConnectsPerPhase);
  return f;
}

void row(const char* what, double ours, double peer, bool higherIsBetter, const char* unit) {
  double ratio = 0;
  if (ours > 0 && peer > 0) ratio = higherIsBetter ? ours / peer : peer / ours;
  fmt::print("{:<40} {:>12.3f} {:>12.3f} {:>8.2f}  {}\n", what, ours, peer, ratio, unit);
}

double cps(const ConnectStats& s) { return s.seconds > 0 ? s.connections / s.seconds : 0; }

void report(const Figures& o, const Figures& v, const ConnectStats& d1, const ConnectStats& d32, long backendRssKiB) {
  fmt::print("{:<40} {:>12} {:>12} {:>8}\n", "metric", "corvex", "v2ray", "ratio");
  row("connections/s, 1 client", cps(o.c1), cps(v.c1), true, "conn/s");
  row("connections/s, 32 clients", cps(o.c32), cps(v.c32), true, "conn/s");
  row("HTTP CONNECT connections/s, 32", cps(o.http32), cps(v.http32), true, "conn/s");
  row("first byte p50 added over direct, 1", o.c1.p50Ms - d1.p50Ms, v.c1.p50Ms - d1.p50Ms, false, "ms");
  // Tails are shown whole: the difference of two p99s is no latency any connection paid, and noise in the
  // direct run's tail can make it negative.
  row("first byte p99, 1", o.c1.p99Ms, v.c1.p99Ms, false, "ms");
  row("first byte p50 added over direct, 32", o.c32.p50Ms - d32.p50Ms, v.c32.p50Ms - d32.p50Ms, false, "ms");
  row("first byte p99, 32", o.c32.p99Ms, v.c32.p99Ms, false, "ms");
  row("server-first connect p50, 1", o.c1.p50Ms, v.c1.p50Ms, false, "ms");
  row("bulk down, one stream", o.bulkDownMiBs, v.bulkDownMiBs, true, "MiB/s");
  row("bulk up, one stream", o.bulkUpMiBs, v.bulkUpMiBs, true, "MiB/s");
  row("CPU per GiB relayed", o.cpuSecondsPerGiB, v.cpuSecondsPerGiB, false, "s");
  row("idle RSS", o.idleRssKiB / 1024.0, v.idleRssKiB / 1024.0, false, "MiB");
  row("RSS with 1000 idle connections", o.loadedRssKiB / 1024.0, v.loadedRssKiB / 1024.0, false, "MiB");
  row("RSS per idle connection", (o.loadedRssKiB - o.idleRssKiB) / double(kIdleConnections),
      (v.loadedRssKiB - v.idleRssKiB) / double(kIdleConnections), false, "KiB");
  fmt::print(
      "direct (no proxy): first byte p50 {:.3f} ms, p99 {:.3f} ms (1 client); p50 {:.3f} ms, p99 {:.3f} ms (32)\n",
      d1.p50Ms, d1.p99Ms, d32.p50Ms, d32.p99Ms);
  fmt::print("backend RSS before any engine start: {:.1f} MiB\n", backendRssKiB / 1024.0);
  fmt::print("(ratio > 1: corvex better; idle tunnels opened {} / {}; failed connects corvex {} v2ray {})\n",
             o.idleOpened, v.idleOpened, o.c1.failures + o.c32.failures + o.http32.failures,
             v.c1.failures + v.c32.failures + v.http32.failures);
}

void raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int secs = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 30) : 2;
  std::string v2ray = findProgram("v2ray");
  if (v2ray.empty()) {
    fmt::print("bench_proxy: v2ray not found on PATH; nothing to compare against\n");
    return 0;
  }
  raiseFileLimit();
  fs::path dir = fs::temp_directory_path() / fmt::format("bench-proxy-{}", ::getpid());
  fs::create_directories(dir);
  uint16_t apiPort = freePort(), mixedPort = freePort(), clashPort = freePort(), socks = freePort(), http = freePort();
  auto document = shippedDocument(mixedPort, clashPort);
  if (!document || !writeFile(dir / "zt-core-tun.json", *document) ||
      !writeFile(dir / "v2ray.json", v2rayConfig(socks, http))) {
    fmt::print(stderr, "bench_proxy: cannot prepare configs in {}\n", dir.string());
    return 1;
  }
  int rc = 0;
  {
    TargetServer target;
    makeTimeWaitRows(kTimeWaitRows);
    ChildProxy corvex("corvex", {BENCH_BACKEND, "-root", dir.string(), "-addr", fmt::format("127.0.0.1:{}", apiPort)},
                      apiPort);
    ChildProxy peer("v2ray", {v2ray, "-config", (dir / "v2ray.json").string()}, socks);
    long backendRss = 0;
    std::string answer;
    if (corvex.waitReady()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      backendRss = corvex.rssKiB();
      answer = httpPost(apiPort, "/api/start_cx");
    }
    if (answer.find("\"success\":true") == std::string::npos || !waitListening(mixedPort, 10) || !peer.waitReady()) {
      fmt::print(stderr, "bench_proxy: a proxy did not come up (backend answered: {})\n", answer);
      rc = 1;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      auto phase = std::chrono::milliseconds(secs * 1000);
      ConnectStats d1 = runConnectLoad(ProxyKind::None, 0, target.bytePort(), 1, phase, kMaxConnectsPerPhase);
      ConnectStats d32 = runConnectLoad(ProxyKind::None, 0, target.bytePort(), 32, phase, kMaxConnectsPerPhase);
      Figures o = measure(corvex, mixedPort, mixedPort, target, phase);
      Figures v = measure(peer, socks, http, target, phase);
      report(o, v, d1, d32, backendRss);
    }
  }
  fs::remove_all(dir);
  return rc;
}
