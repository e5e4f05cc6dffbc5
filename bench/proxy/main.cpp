// Proxy benchmark: the engine exactly as the product hosts it in split mode (the backend ZintrailServer in
// its offline test mode, started through POST /api/start with a game list of a few hundred entries, as
// the client sends it, on the packaged template: sniffing, DNS hijack, the game list's port, process-name
// and process-path rules in front of the private-range rule, find_process) against v2ray (SOCKS and HTTP
// inbounds, freedom outbound) and microsocks (SOCKS5 only, a thread per connection), all on loopback in
// the same run after 10,000 short connections left their TIME_WAIT rows in the machine's TCP table. The
// proxies take turns, one measured while the others idle, for a number of rounds; figures are the
// medians over the rounds, so that a shared machine's load falls on all of them alike. Every ratio is
// written so that a value above 1 means corvex did better. The one-byte target speaks first (a banner on
// accept), so connect-to-first-byte is also the server-first connect time.
//
//   bench_proxy [seconds-per-phase] [rounds]     (default 2 and 3; every phase also stops at a fixed count)
// BENCH_PROXY_BACKEND names another ZintrailServer to measure (an earlier build, for before and after).
// The backend's memory at rest is measured around the rounds: warm and idle before, right after, and idle
// again after.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "game_list.h"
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

// One proxy under test: its process, its SOCKS5 port and its HTTP proxy port (0: it has none).
struct Peer {
  std::unique_ptr<ChildProxy> proc;
  uint16_t socks = 0, http = 0;
  std::vector<Figures> rounds;
};

// The packaged template with its mixed inbound and Clash API moved to free ports, so the run cannot
// collide with anything listening, and the tunnel endpoint that the offline test mode expects the
// template to carry: its peer (a UDP port nobody answers) is never reached, since loopback targets
// leave by the private-range rule, and the keys are fixed patterns, no secret of anyone. The backend
// itself drops the TUN inbound for split mode.
std::optional<std::string> shippedTemplate(uint16_t mixedPort, uint16_t apiPort, uint16_t deadPeerPort) {
  std::ifstream in(BENCH_TEMPLATE);
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  for (auto& ib : doc["inbounds"])
    if (ib.value("type", "") == "mixed") ib["listen_port"] = mixedPort;
  doc["experimental"]["clash_api"]["external_controller"] = fmt::format("127.0.0.1:{}", apiPort);
  doc["endpoints"] = nlohmann::json::array({{{"type", "wireguard"},
                                             {"tag", "wg-ep"},
                                             {"mtu", 1420},
                                             {"address", {"10.77.0.6/32"}},
                                             {"private_key", "SEhISEhISEhISEhISEhISEhISEhISEhISEhISEhISEg="},
                                             {"peers",
                                              {{{"address", "127.0.0.1"},
                                                {"port", deadPeerPort},
                                                {"public_key", "UFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFA="},
                                                {"allowed_ips", {"0.0.0.0/0"}}}}}}});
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

Figures measure(const Peer& p, const TargetServer& target, std::chrono::milliseconds phase) {
  Figures f;
  f.idleRssKiB = p.proc->rssKiB();
  auto idle = openIdle(ProxyKind::Socks5, p.socks, target.bytePort(), kIdleConnections);
  f.idleOpened = static_cast<int>(idle.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f.loadedRssKiB = p.proc->rssKiB();
  closeAll(idle);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double cpu0 = p.proc->cpuSeconds();
  f.bulkDownMiBs = runBulk(ProxyKind::Socks5, p.socks, target.bulkPort(), phase, kMaxBulkBytes);
  f.bulkUpMiBs = runBulkUp(ProxyKind::Socks5, p.socks, target.sinkPort(), phase, kMaxBulkBytes);
  double gib = (f.bulkDownMiBs + f.bulkUpMiBs) * (static_cast<double>(phase.count()) / 1000.0) / 1024.0;
  f.cpuSecondsPerGiB = gib > 0 ? (p.proc->cpuSeconds() - cpu0) / gib : 0;
  f.c1 = runConnectLoad(ProxyKind::Socks5, p.socks, target.bytePort(), 1, phase, kMaxConnectsPerPhase);
  f.c32 = runConnectLoad(ProxyKind::Socks5, p.socks, target.bytePort(), 32, phase, kMaxConnectsPerPhase);
  if (p.http != 0)
    f.http32 = runConnectLoad(ProxyKind::HttpConnect, p.http, target.bytePort(), 32, phase, kMaxConnectsPerPhase);
  return f;
}

// Memory at rest: the backend's RSS once warmed and idle, right after the measured load, and after the
// same idle time again; the backend hands freed memory back at its first quiet beat (a few seconds).
constexpr auto kRestSettle = std::chrono::seconds(12);

struct RestFigures {
  long warmIdleKiB = 0, afterLoadKiB = 0, afterRestKiB = 0;
};

long warmIdleRss(const Peer& p, const TargetServer& target) {
  runConnectLoad(ProxyKind::Socks5, p.socks, target.bytePort(), 32, std::chrono::seconds(1), kMaxConnectsPerPhase);
  runBulk(ProxyKind::Socks5, p.socks, target.bulkPort(), std::chrono::seconds(1), kMaxBulkBytes);
  std::this_thread::sleep_for(kRestSettle);
  return p.proc->rssKiB();
}

void reportRest(const RestFigures& r) {
  fmt::print(
      "corvex memory at rest: warm idle {:.1f} MiB, right after the load {:.1f} MiB, after {} s idle {:.1f} MiB "
      "({:+.1f} % of warm idle)\n",
      r.warmIdleKiB / 1024.0, r.afterLoadKiB / 1024.0, kRestSettle.count(), r.afterRestKiB / 1024.0,
      r.warmIdleKiB > 0 ? 100.0 * (r.afterRestKiB - r.warmIdleKiB) / r.warmIdleKiB : 0.0);
}

double cps(const ConnectStats& s) { return s.seconds > 0 ? s.connections / s.seconds : 0; }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

using Metric = std::function<double(const Figures&)>;

double median(const Peer& p, const Metric& m) {
  std::vector<double> v;
  for (const auto& f : p.rounds) v.push_back(m(f));
  return median(v);
}

double ratio(double ours, double peer, bool higherIsBetter) {
  if (ours <= 0 || peer <= 0) return 0;
  return higherIsBetter ? ours / peer : peer / ours;
}

// A metric's medians for corvex and its peers, with corvex's ratio against each; "-" where a peer
// has no figure (microsocks speaks no HTTP).
void row(const char* what, const std::vector<Peer>& peers, const Metric& m, bool higherIsBetter, const char* unit,
         bool fromFirstRound = false) {
  std::vector<double> med;
  for (const auto& p : peers)
    med.push_back(fromFirstRound ? (p.rounds.empty() ? 0 : m(p.rounds.front())) : median(p, m));
  std::string line = fmt::format("{:<40}", what);
  for (double v : med) line += v != 0 ? fmt::format(" {:>11.3f}", v) : fmt::format(" {:>11}", "-");
  for (size_t i = 1; i < med.size(); ++i) {
    double r = ratio(med[0], med[i], higherIsBetter);
    line += r > 0 ? fmt::format(" {:>9.2f}", r) : fmt::format(" {:>9}", "-");
  }
  fmt::print("{}  {}\n", line, unit);
}

void report(const std::vector<Peer>& peers, const std::vector<ConnectStats>& d1, const std::vector<ConnectStats>& d32,
            long backendRssKiB) {
  auto directMedian = [](const std::vector<ConnectStats>& v, double ConnectStats::*f) {
    std::vector<double> x;
    for (const auto& s : v) x.push_back(s.*f);
    return median(x);
  };
  const double d1p50 = directMedian(d1, &ConnectStats::p50Ms), d32p50 = directMedian(d32, &ConnectStats::p50Ms);
  std::string head = fmt::format("{:<40}", "metric (median of rounds)");
  for (const auto& p : peers) head += fmt::format(" {:>11}", p.proc->name());
  for (size_t i = 1; i < peers.size(); ++i) head += fmt::format(" {:>9}", "vs " + peers[i].proc->name().substr(0, 6));
  fmt::print("{}\n", head);
  row(
      "connections/s, 1 client", peers, [](const Figures& f) { return cps(f.c1); }, true, "conn/s");
  row(
      "connections/s, 32 clients", peers, [](const Figures& f) { return cps(f.c32); }, true, "conn/s");
  row(
      "HTTP CONNECT connections/s, 32", peers, [](const Figures& f) { return cps(f.http32); }, true, "conn/s");
  row(
      "first byte p50 added over direct, 1", peers, [&](const Figures& f) { return f.c1.p50Ms - d1p50; }, false, "ms");
  // Tails are shown whole: the difference of two p99s is no latency any connection paid, and noise in the
  // direct run's tail can make it negative.
  row(
      "first byte p99, 1", peers, [](const Figures& f) { return f.c1.p99Ms; }, false, "ms");
  row(
      "first byte p50 added over direct, 32", peers, [&](const Figures& f) { return f.c32.p50Ms - d32p50; }, false,
      "ms");
  row(
      "first byte p99, 32", peers, [](const Figures& f) { return f.c32.p99Ms; }, false, "ms");
  row(
      "server-first connect p50, 1", peers, [](const Figures& f) { return f.c1.p50Ms; }, false, "ms");
  row(
      "bulk down, one stream", peers, [](const Figures& f) { return f.bulkDownMiBs; }, true, "MiB/s");
  row(
      "bulk up, one stream", peers, [](const Figures& f) { return f.bulkUpMiBs; }, true, "MiB/s");
  row(
      "CPU per GiB relayed", peers, [](const Figures& f) { return f.cpuSecondsPerGiB; }, false, "s");
  // Memory is the fresh process's, from the first round: later rounds find what earlier loads left.
  row(
      "idle RSS (first round)", peers, [](const Figures& f) { return f.idleRssKiB / 1024.0; }, false, "MiB", true);
  row(
      "RSS with 1000 idle connections (first)", peers, [](const Figures& f) { return f.loadedRssKiB / 1024.0; }, false,
      "MiB", true);
  row(
      "RSS per idle connection (first round)", peers,
      [](const Figures& f) { return (f.loadedRssKiB - f.idleRssKiB) / double(kIdleConnections); }, false, "KiB", true);
  fmt::print(
      "direct (no proxy): connections/s {:.0f} (1 client), {:.0f} (32); first byte p50 {:.3f} ms (1), {:.3f} ms (32)\n",
      median([&] {
        std::vector<double> v;
        for (const auto& s : d1) v.push_back(cps(s));
        return v;
      }()),
      median([&] {
        std::vector<double> v;
        for (const auto& s : d32) v.push_back(cps(s));
        return v;
      }()),
      d1p50, d32p50);
  fmt::print("backend RSS before any engine start: {:.1f} MiB\n", backendRssKiB / 1024.0);
  std::string tail;
  for (const auto& p : peers) {
    uint64_t failed = 0;
    int opened = 0;
    for (const auto& f : p.rounds) {
      failed += f.c1.failures + f.c32.failures + f.http32.failures;
      opened = std::max(opened, f.idleOpened);
    }
    tail += fmt::format("; {} {} idle opened, {} failed connects", p.proc->name(), opened, failed);
  }
  fmt::print("(ratio > 1: corvex better{})\n", tail);
}

void raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The machine the figures belong to: cores this process may use and how busy the machine already is.
void printMachine() {
  double load[3] = {0, 0, 0};
  int got = ::getloadavg(load, 3);
  fmt::print("machine: {} cores online, {} usable here (engine workers follow these); load average {}\n",
             ::sysconf(_SC_NPROCESSORS_ONLN), std::thread::hardware_concurrency(),
             got == 3 ? fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]) : "unknown");
}

}  // namespace

int main(int argc, char** argv) {
  int secs = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 30) : 2;
  int rounds = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 20) : 3;
  std::string v2ray = findProgram("v2ray"), microsocks = findProgram("microsocks");
  if (v2ray.empty() && microsocks.empty()) {
    fmt::print("bench_proxy: neither v2ray nor microsocks found on PATH; nothing to compare against\n");
    return 0;
  }
  raiseFileLimit();
  printMachine();
  fs::path dir = fs::temp_directory_path() / fmt::format("bench-proxy-{}", ::getpid());
  fs::create_directories(dir);
  uint16_t apiPort = freePort(), mixedPort = freePort(), clashPort = freePort();
  uint16_t v2socks = freePort(), v2http = freePort(), msocks = freePort();
  auto tmpl = shippedTemplate(mixedPort, clashPort, freePort());
  // The offline test mode only needs its file to exist; the client's game list then comes with the start.
  if (!tmpl || !writeFile(dir / "zt-core-tun.json", *tmpl) ||
      !writeFile(dir / "v2ray.json", v2rayConfig(v2socks, v2http)) || !writeFile(dir / "offline.json", "{}")) {
    fmt::print(stderr, "bench_proxy: cannot prepare configs in {}\n", dir.string());
    return 1;
  }
  int rc = 0;
  {
    TargetServer target;
    makeTimeWaitRows(kTimeWaitRows);
    std::vector<Peer> peers;
    const char* other = std::getenv("BENCH_PROXY_BACKEND");
    std::string backend = other && *other ? other : BENCH_BACKEND;
    peers.push_back(
        {std::make_unique<ChildProxy>(
             "corvex",
             std::vector<std::string>{backend, "-root", dir.string(), "-addr", fmt::format("127.0.0.1:{}", apiPort)},
             apiPort, std::vector<std::string>{"ZDESK_LOCAL_CFG=" + (dir / "offline.json").string()}),
         mixedPort, mixedPort});
    if (!v2ray.empty())
      peers.push_back({std::make_unique<ChildProxy>(
                           "v2ray", std::vector<std::string>{v2ray, "-config", (dir / "v2ray.json").string()}, v2socks),
                       v2socks, v2http});
    if (!microsocks.empty())
      peers.push_back(
          {std::make_unique<ChildProxy>(
               "microsocks", std::vector<std::string>{microsocks, "-i", "127.0.0.1", "-p", std::to_string(msocks)},
               msocks),
           msocks, 0});
    long backendRss = 0;
    std::string answer;
    if (peers[0].proc->waitReady()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      backendRss = peers[0].proc->rssKiB();
      nlohmann::json start = {{"mode", "split"}, {"games", GameList()}};
      answer = httpPost(apiPort, "/api/start", start.dump());
    }
    bool up = answer.find("\"success\":true") != std::string::npos && waitListening(mixedPort, 10);
    for (size_t i = 1; i < peers.size(); ++i) up = up && peers[i].proc->waitReady();
    if (!up) {
      fmt::print(stderr, "bench_proxy: a proxy did not come up (backend answered: {})\n", answer);
      rc = 1;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      auto phase = std::chrono::milliseconds(secs * 1000);
      std::vector<ConnectStats> d1, d32;
      RestFigures rest;
      rest.warmIdleKiB = warmIdleRss(peers[0], target);
      for (int r = 0; r < rounds; ++r) {
        d1.push_back(runConnectLoad(ProxyKind::None, 0, target.bytePort(), 1, phase, kMaxConnectsPerPhase));
        d32.push_back(runConnectLoad(ProxyKind::None, 0, target.bytePort(), 32, phase, kMaxConnectsPerPhase));
        for (auto& p : peers) {
          p.rounds.push_back(measure(p, target, phase));
          if (&p == &peers[0]) rest.afterLoadKiB = p.proc->rssKiB();
        }
      }
      std::this_thread::sleep_for(kRestSettle);
      rest.afterRestKiB = peers[0].proc->rssKiB();
      fmt::print("{} rounds of {} s phases, the proxies in turn\n", rounds, secs);
      report(peers, d1, d32, backendRss);
      reportRest(rest);
    }
  }
  fs::remove_all(dir);
  return rc;
}
