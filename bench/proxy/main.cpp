// Proxy benchmark: our mixed inbound (corvex, in its own host process) against v2ray (SOCKS and HTTP
// inbounds, freedom outbound), both on loopback in the same run, each measured while the other idles.
// Every ratio is written so that a value above 1 means corvex did better.
//
//   bench_proxy [seconds-per-phase]     (default 2; every phase also stops at a fixed count)
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "load.h"
#include "procs.h"

#ifndef BENCH_PROXY_HOST
#error "BENCH_PROXY_HOST must name the corvex host program"
#endif

namespace {
using namespace bench;
namespace fs = std::filesystem;

constexpr int kIdleConnections = 1000;
constexpr uint64_t kMaxConnectsPerPhase = 40000;
constexpr uint64_t kMaxBulkBytes = 8ull << 30;

struct Figures {
  long idleRssKiB = 0, loadedRssKiB = 0;
  int idleOpened = 0;
  double bulkMiBs = 0;
  ConnectStats c1, c32, http32;
};

std::string corvexConfig(uint16_t port) {
  return fmt::format(R"({{"log":{{"level":"error"}},)"
                     R"("inbounds":[{{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":{}}}],)"
                     R"("outbounds":[{{"type":"direct","tag":"direct"}}],"route":{{"final":"direct"}}}})",
                     port);
}

std::string v2rayConfig(uint16_t socksPort, uint16_t httpPort) {
  return fmt::format(
      R"({{"log":{{"loglevel":"none"}},"inbounds":[)"
      R"({{"listen":"127.0.0.1","port":{},"protocol":"socks","settings":{{"auth":"noauth","udp":false}}}},)"
      R"({{"listen":"127.0.0.1","port":{},"protocol":"http","settings":{{}}}}],)"
      R"("outbounds":[{{"protocol":"freedom","settings":{{}}}}]}})",
      socksPort, httpPort);
}

Figures measure(const ChildProxy& p, uint16_t httpPort, const TargetServer& target, std::chrono::milliseconds phase) {
  Figures f;
  f.idleRssKiB = p.rssKiB();
  auto idle = openIdle(ProxyKind::Socks5, p.port(), target.bytePort(), kIdleConnections);
  f.idleOpened = static_cast<int>(idle.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f.loadedRssKiB = p.rssKiB();
  closeAll(idle);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f.bulkMiBs = runBulk(ProxyKind::Socks5, p.port(), target.bulkPort(), phase, kMaxBulkBytes);
  f.c1 = runConnectLoad(ProxyKind::Socks5, p.port(), target.bytePort(), 1, phase, kMaxConnectsPerPhase);
  f.c32 = runConnectLoad(ProxyKind::Socks5, p.port(), target.bytePort(), 32, phase, kMaxConnectsPerPhase);
  f.http32 = runConnectLoad(ProxyKind::HttpConnect, httpPort, target.bytePort(), 32, phase, kMaxConnectsPerPhase);
  return f;
}

void row(const char* what, double ours, double peer, bool higherIsBetter, const char* unit) {
  double ratio = 0;
  if (ours > 0 && peer > 0) ratio = higherIsBetter ? ours / peer : peer / ours;
  fmt::print("{:<34} {:>12.2f} {:>12.2f} {:>8.2f}  {}\n", what, ours, peer, ratio, unit);
}

double cps(const ConnectStats& s) { return s.seconds > 0 ? s.connections / s.seconds : 0; }

void report(const Figures& o, const Figures& v) {
  fmt::print("{:<34} {:>12} {:>12} {:>8}\n", "metric", "corvex", "v2ray", "ratio");
  row("bulk, one stream", o.bulkMiBs, v.bulkMiBs, true, "MiB/s");
  row("connections/s, 1 client", cps(o.c1), cps(v.c1), true, "conn/s");
  row("connect-to-first-byte p50, 1", o.c1.p50Ms, v.c1.p50Ms, false, "ms");
  row("connect-to-first-byte p99, 1", o.c1.p99Ms, v.c1.p99Ms, false, "ms");
  row("connections/s, 32 clients", cps(o.c32), cps(v.c32), true, "conn/s");
  row("connect-to-first-byte p50, 32", o.c32.p50Ms, v.c32.p50Ms, false, "ms");
  row("connect-to-first-byte p99, 32", o.c32.p99Ms, v.c32.p99Ms, false, "ms");
  row("HTTP CONNECT connections/s, 32", cps(o.http32), cps(v.http32), true, "conn/s");
  row("idle RSS", o.idleRssKiB / 1024.0, v.idleRssKiB / 1024.0, false, "MiB");
  row("RSS with 1000 idle connections", o.loadedRssKiB / 1024.0, v.loadedRssKiB / 1024.0, false, "MiB");
  row("RSS per idle connection", (o.loadedRssKiB - o.idleRssKiB) / double(kIdleConnections),
      (v.loadedRssKiB - v.idleRssKiB) / double(kIdleConnections), false, "KiB");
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
  uint16_t ours = freePort(), socks = freePort(), http = freePort();
  if (!writeFile(dir / "corvex.json", corvexConfig(ours)) ||
      !writeFile(dir / "v2ray.json", v2rayConfig(socks, http))) {
    fmt::print(stderr, "bench_proxy: cannot write configs in {}\n", dir.string());
    return 1;
  }
  int rc = 0;
  {
    TargetServer target;
    ChildProxy corvex("corvex", {BENCH_PROXY_HOST, (dir / "corvex.json").string()}, ours);
    ChildProxy peer("v2ray", {v2ray, "-config", (dir / "v2ray.json").string()}, socks);
    if (!corvex.waitReady() || !peer.waitReady()) {
      fmt::print(stderr, "bench_proxy: a proxy did not come up (corvex port {}, v2ray port {})\n", ours, socks);
      rc = 1;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      auto phase = std::chrono::milliseconds(secs * 1000);
      Figures o = measure(corvex, ours, target, phase);
      Figures v = measure(peer, http, target, phase);
      report(o, v);
    }
  }
  fs::remove_all(dir);
  return rc;
}
