// Full-mode soak: the real backend as root with the packaged template, in a desktop namespace whose uplink
// leads to a wireguard-go relay (tools/relay and its desktop fixture), carrying for a few minutes at once
//   long downloads  sized ones (kDownloadMB at kRateMB per second each) one after another on two streams
//                   through the tunnel (tcp:8080, a game port) and two direct ones (198.18.0.7:443);
//   churn           short connections on two threads each, through the tunnel and direct, so that the
//                   kernel soon hands out local ports again beside the live downloads;
//   UDP             a game's datagrams (64 B, one per ms, in rounds of 5 s) to the relay's echo through the
//                   tunnel (udp:27015) and to a direct echo (198.18.0.7:27016);
// then an idle while. It reports downloads completed and broken, connections made and failed, datagrams
// lost, the backend's RSS after the start, warm, at the end of the load and after the idle while, its CPU,
// the slowest status answer and the machine's core count.
//
//   Run as root: build/bench/bench_soak [seconds of load] [seconds idle]
//   (load: default 180, 30..1800; idle: default 30, 10..600)
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop_fixture.h"
#include "relay_fixture.h"
#include "rig.h"
#include "roles.h"

#ifndef BENCH_BACKEND
#error "BENCH_BACKEND must name the ZintrailServer program"
#endif

namespace {

using namespace std::chrono_literals;
using bench::Stopping;
using zt::relay::Desktop;
using zt::relay::Relay;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr long kDownloadMB = 96;
constexpr long kRateMB = 4;
constexpr int kGameRound = 5000;
const std::string kTunnelPort = "8080", kDirectBulkPort = "443", kTunnelUdpPort = "27015", kDirectUdpPort = "27016";

std::string Self() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

struct Figures {
  std::mutex mu;
  int downloads_done = 0, downloads_broken = 0;
  std::vector<std::string> broken;  // the first few, for the report
  long made = 0, failed = 0;
  long udp_sent[2] = {0, 0}, udp_received[2] = {0, 0};  // through the tunnel, direct
  void Broken(const std::string& why) {
    std::lock_guard lock(mu);
    ++downloads_broken;
    if (broken.size() < 5) broken.push_back(why);
  }
};

// Sized downloads one after another until `until`, none started that could not end before it.
void Downloads(const Desktop& desk, const std::string& url, Clock::time_point until, Figures& f) {
  const auto length = std::chrono::seconds(kDownloadMB / kRateMB);
  const long bytes = kDownloadMB << 20;
  for (int i = 0; i < 1000 && !Stopping() && (i == 0 || Clock::now() + length < until); ++i) {
    std::string out =
        desk.Run(fmt::format("curl -s -o /dev/null --noproxy '*' --limit-rate {}M --speed-limit 1 --speed-time 15 "
                             "-m {} -w '%{{size_download}}' '{}?bytes={}'; echo \" $?\"",
                             kRateMB, length.count() * 3 + 30, url, bytes))
            .output;
    long got = -1;
    int rc = -1;
    if (std::sscanf(out.c_str(), "%ld %d", &got, &rc) == 2 && rc == 0 && got == bytes) {
      std::lock_guard lock(f.mu);
      ++f.downloads_done;
    } else {
      f.Broken(fmt::format("{}: curl exit {} after {} of {} bytes", url, rc, got, bytes));
    }
  }
}

void Churn(const Desktop& desk, const std::string& ip, const std::string& port, int seconds, Figures& f) {
  long made = 0, failed = 0;
  std::string out = desk.Run(fmt::format("{} --churn {} {} {} 2", Self(), ip, port, seconds)).output;
  if (std::sscanf(out.c_str(), "%ld %ld", &made, &failed) != 2) failed = 1;
  std::lock_guard lock(f.mu);
  f.made += made;
  f.failed += failed;
}

void Udp(const Desktop& desk, const std::string& ip, const std::string& port, int path, Clock::time_point until,
         Figures& f) {
  for (int i = 0; i < 10000 && !Stopping() && Clock::now() < until; ++i) {
    bench::GameFigures g;
    bool parsed = bench::ParseGame(desk.Run(fmt::format("{} --game {} {} {}", Self(), ip, port, kGameRound)).output, g);
    std::lock_guard lock(f.mu);
    f.udp_sent[path] += parsed ? g.sent : kGameRound;
    f.udp_received[path] += parsed ? g.received : 0;
  }
}

// Seconds of one status call, curl's own start-up included; -1 when it did not answer.
double StatusSeconds(const Desktop& desk) {
  std::string out = desk.Run(
                            "curl -s -o /dev/null -m 10 --noproxy '*' -w '%{http_code} %{time_total}' "
                            "http://127.0.0.1:8090/api/status")
                        .output;
  int code = 0;
  double secs = -1;
  return std::sscanf(out.c_str(), "%d %lf", &code, &secs) == 2 && code == 200 ? secs : -1;
}

int Soak(int seconds, std::chrono::seconds idle) {
  bench::WorkDir work("bench-soak", BENCH_TEMPLATE);
  const fs::path& dir = work.path();

  Relay relay("soak");
  if (!relay.ok()) {
    std::printf("relay failed: %s\n", relay.error().c_str());
    return 1;
  }
  Desktop desk(relay, "sk");
  if (!desk.ok()) {
    std::printf("the desktop namespace could not be set up\n");
    return 1;
  }
  const std::string rns = relay.Namespace(), tip = relay.TunnelIp(), self = Self(), logs = dir.string();
  bench::Child tunnel_bulk(rns, {self, "--bulk-server", tip, kTunnelPort}, {}, logs + "/bulk-tunnel.log");
  bench::Child direct_bulk(rns, {self, "--bulk-server", Desktop::kDirectIp, kDirectBulkPort}, {},
                           logs + "/bulk-direct.log");
  bench::Child echo(rns, {self, "--udp-echo", tip, kTunnelUdpPort}, {}, logs + "/echo.log");
  // Bound to its own address, so that its answers come from where the game sent to.
  bench::Child direct_echo(rns, {self, "--udp-echo", Desktop::kDirectIp, kDirectUdpPort}, {},
                           logs + "/echo-direct.log");
  std::vector<std::string> svc_args = {BENCH_DEVSERVICE, "--config", (dir / "service.json").string(), "--port", "8787"};
  for (auto& a : relay.DevServiceFlags()) svc_args.push_back(a);
  bench::Child service(desk.Name(), svc_args, {}, logs + "/devservice.log");
  bool servers = bench::WaitReady(tunnel_bulk, logs + "/bulk-tunnel.log") &&
                 bench::WaitReady(direct_bulk, logs + "/bulk-direct.log") &&
                 bench::WaitReady(echo, logs + "/echo.log") && bench::WaitReady(direct_echo, logs + "/echo-direct.log");
  bool service_up = false;
  for (int i = 0; i < 200 && !service_up && service.Running(); ++i) {
    service_up = desk.Run("curl -s -o /dev/null -m 2 http://127.0.0.1:8787/api/client-version").status == 0;
    if (!service_up) std::this_thread::sleep_for(50ms);
  }
  bench::Backend backend(desk.Name(), BENCH_BACKEND, (dir / "backend").string());
  std::string answer;
  if (!servers || !service_up || !backend.ok() || !backend.Start("full", answer) ||
      backend.Status().find("\"chan_mode\":\"wg\"") == std::string::npos) {
    std::printf("the rig did not come up: servers %d, service %d, backend %d\n%s\n%s", servers, service_up,
                backend.ok(), answer.c_str(), backend.LogTail().c_str());
    return 1;
  }

  const long rss_start = backend.RssKiB();
  const double cpu0 = backend.CpuSeconds();
  const auto t0 = Clock::now(), until = t0 + std::chrono::seconds(seconds);
  const auto warm_at = t0 + std::chrono::seconds(std::min(60, seconds / 3));
  Figures f;
  std::vector<std::thread> load;
  const std::string tunnel_url = "http://" + tip + ":" + kTunnelPort + "/bulk";
  const std::string direct_url = fmt::format("http://{}:{}/bulk", Desktop::kDirectIp, kDirectBulkPort);
  for (const auto* url : {&tunnel_url, &tunnel_url, &direct_url, &direct_url})
    load.emplace_back([&, url] { Downloads(desk, *url, until, f); });
  load.emplace_back([&] { Churn(desk, tip, kTunnelPort, seconds, f); });
  load.emplace_back([&] { Churn(desk, Desktop::kDirectIp, kDirectBulkPort, seconds, f); });
  load.emplace_back([&] { Udp(desk, tip, kTunnelUdpPort, 0, until, f); });
  load.emplace_back([&] { Udp(desk, Desktop::kDirectIp, kDirectUdpPort, 1, until, f); });

  long rss_warm = 0, rss_peak = rss_start;
  double status_slowest = 0;
  int status_failed = 0, status_calls = 0;
  std::atomic<bool> load_done{false};
  std::thread joiner([&] {
    for (auto& t : load) t.join();
    load_done = true;
  });
  for (int i = 0; i < 100000 && !load_done; ++i) {
    std::this_thread::sleep_for(1s);
    if (i % 5 != 0) continue;
    double s = StatusSeconds(desk);
    ++status_calls;
    if (s < 0) ++status_failed;
    status_slowest = std::max(status_slowest, s);
    rss_peak = std::max(rss_peak, backend.RssKiB());
    if (rss_warm == 0 && Clock::now() >= warm_at) rss_warm = backend.RssKiB();
    if (i % 30 == 0) {
      std::lock_guard lock(f.mu);
      // The churn counts come when its rounds end, with the load.
      std::printf("%3lds: downloads %d done %d broken, RSS %ld KiB\n",
                  long(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count()), f.downloads_done,
                  f.downloads_broken, backend.RssKiB());
      std::fflush(stdout);
    }
  }
  joiner.join();
  const double load_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu_load = backend.CpuSeconds() - cpu0;
  const long rss_end = backend.RssKiB();
  std::printf("load over after %.0f s; idle for %ld s\n", load_secs, long(idle.count()));
  std::fflush(stdout);
  for (int i = 0; i < idle.count() && !Stopping(); ++i) std::this_thread::sleep_for(1s);
  const double cpu_idle = backend.CpuSeconds() - cpu0 - cpu_load;
  const long rss_idle = backend.RssKiB();
  const bool alive = backend.Running();
  backend.Stop();

  auto mb = [](long kib) { return double(kib) / 1024; };
  std::printf(
      "\nbench_soak: full mode, %d s of load on %ld cores; downloads of %ld MB at %ld MB/s (2 tunnel, "
      "2 direct streams), churn on 2 threads each way, UDP rounds of %d datagrams each way\n",
      seconds, ::sysconf(_SC_NPROCESSORS_ONLN), kDownloadMB, kRateMB, kGameRound);
  std::printf("downloads:    %d completed, %d broken\n", f.downloads_done, f.downloads_broken);
  for (const auto& why : f.broken) std::printf("  broken: %s\n", why.c_str());
  std::printf("connections:  %ld made, %ld failed\n", f.made, f.failed);
  for (int path : {0, 1}) {
    long sent = f.udp_sent[path], lost = sent - f.udp_received[path];
    std::printf("UDP %s %ld of %ld datagrams lost (%.3f%%)\n", path == 0 ? "tunnel:  " : "direct:  ", lost, sent,
                sent > 0 ? 100.0 * double(lost) / double(sent) : 0);
  }
  std::printf(
      "backend RSS:  %.1f MB after the start, %.1f MB warm, %.1f MB peak, %.1f MB at the end, "
      "%.1f MB after %ld s idle (%+.1f%% of warm)\n",
      mb(rss_start), mb(rss_warm), mb(rss_peak), mb(rss_end), mb(rss_idle), long(idle.count()),
      rss_warm > 0 ? 100.0 * double(rss_idle - rss_warm) / double(rss_warm) : 0);
  std::printf("backend CPU:  %.1f s over %.0f s of load (%.0f%% of one core), %.2f s idle\n", cpu_load, load_secs,
              100 * cpu_load / load_secs, cpu_idle);
  std::printf("status:       %d calls, %d unanswered, slowest %.0f ms (curl's start-up included)\n", status_calls,
              status_failed, status_slowest * 1000);
  std::printf("backend:      %s\n", alive ? "still running" : "ENDED during the soak");
  return alive && f.downloads_broken == 0 && f.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (int rc = bench::RunRole(argc, argv); rc >= 0) return rc;
  int seconds = argc > 1 ? std::clamp(std::atoi(argv[1]), 30, 1800) : 180;
  std::chrono::seconds idle(argc > 2 ? std::clamp(std::atoi(argv[2]), 10, 600) : 30);
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0 || !zt::relay::NamespacesAllowed()) {
    std::puts("skipped: needs root, /dev/net/tun and network namespaces");
    return 0;
  }
  bench::CatchStopSignals();
  bench::RemoveLeftovers({"skd"}, "soak");
  return Soak(seconds, idle);
}
