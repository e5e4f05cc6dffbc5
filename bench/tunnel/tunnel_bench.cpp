// Tunnel benchmark: full mode as the product ships it against a wireguard-go client, and our WireGuard
// endpoint alone against the same client. Run as root:  bench_tunnel [runs]   (default 3, interleaved)
//
// Namespaces, all made here and removed at the end, on a failure and on Ctrl+C:
//   relay    (tools/relay) wireguard-go and, behind its tunnel address, a UDP echo on 27015 and a bulk
//            HTTP server on 8080; also the "internet": a bulk server on 198.18.0.1:443, an address of no
//            tunnel, reached from the other namespaces through their default routes;
//   desktop  the real ZintrailServer as root with the packaged template unchanged and the local service
//            stand-in (zt-devservice) handing out the relay and a game list of a few hundred entries, one
//            of them the game's port rule udp:27015 and one tcp:8080 for the tunnel download;
//   peer     a wireguard-go client of the same relay, for comparison.
// The game sends 2,000 datagrams of 64 bytes, one per millisecond, and times each round trip, idle and
// beside a 5 s direct download. Downloads are one TCP stream of curl for 5 s: the direct one with and
// without capture, the tunnel one in full mode, through the split mode's SOCKS5 inbound and through
// wireguard-go, with the CPU seconds per GB of the process that carries the tunnel.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "game_list.h"
#include "relay_fixture.h"
#include "rig.h"
#include "roles.h"
#include "stream_util.h"
#include "wireguard/endpoint.h"

#ifndef BENCH_BACKEND
#error "BENCH_BACKEND must name the ZintrailServer program"
#endif

namespace {

using namespace corvex;
using namespace std::chrono_literals;
using bench::GameFigures;
using bench::Netns;
using bench::Stopping;
using zt::relay::Relay;
using zt::relay::RunCommand;
namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr int kGameDatagrams = 2000;
constexpr int kDownloadSeconds = 5;
constexpr int kMaxRuns = 20;
const std::string kInternetIp = "198.18.0.1";

// User plus system time of all threads of this process, so work done on the io threads counts
// while child processes such as curl do not. Only differences between two calls are meaningful. 2
// s and 250000 us give 2.25.
double CpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// On Linux this is a high-water mark in KiB that never falls, so a reading covers everything the
// process has done up to then.
long PeakRssKb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Our endpoint alone, in this process on two threads: a download and 300 UDP ping-pongs.
struct EndpointFigures {
  double gbps = 0, cpu_per_gb = 0, p50_us = 0, p99_us = 0;
};

// Takes a copy because it sorts. With 300 samples it picks indexes 150 and 297; with a single
// sample both results are that sample.
std::pair<double, double> Percentiles(std::vector<double> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

EndpointFigures Endpoint(Relay& relay) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  auto key = wg::GeneratePrivateKey();
  relay.AddPeer(wg::KeyToBase64(wg::PublicKey(key)), relay.DeviceIp(200));
  WireGuardEndpointOptions o;
  o.tag = "wg-ep";
  o.mtu = 1420;
  o.address = {relay.DeviceIp(200) + "/32"};
  o.private_key = wg::KeyToBase64(key);
  WireGuardPeerOptions p;
  p.address = relay.Env("RELAY_HOST");
  p.port = static_cast<uint16_t>(std::stoi(relay.Env("RELAY_PORT")));
  p.public_key = relay.Env("RELAY_PUBLIC_KEY");
  p.allowed_ips = {"0.0.0.0/0"};
  o.peers = {p};
  wg::WireGuardEndpoint ep(io, nullptr, o);
  EndpointFigures f;
  if (ep.Start().ok()) {
    auto [ec, s] = wg::testing::Dial(ep, asio::make_strand(io), relay.TunnelIp(), 8080);
    if (!ec) {
      std::string req =
          fmt::format("GET /bulk?seconds={} HTTP/1.1\r\nHost: r\r\nConnection: close\r\n\r\n", kDownloadSeconds);
      double cpu0 = CpuSeconds();
      auto t0 = std::chrono::steady_clock::now();
      wg::testing::WriteAll(*s, req.data(), req.size());
      std::vector<char> buf(1 << 16);
      size_t total = 0;
      // The server ends the stream after its few seconds; the count bounds the loop besides.
      for (int i = 0; i < 100000000; ++i) {
        auto [rec, n] = wg::testing::ReadSome(*s, buf.data(), buf.size());
        total += n;
        if (rec) break;
      }
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      f.gbps = double(total) * 8 / secs / 1e9;
      f.cpu_per_gb = total > 0 ? (CpuSeconds() - cpu0) / (double(total) / 1e9) : 0;
    }
    auto conn = ep.ListenUdp(asio::make_strand(io));
    if (conn.ok()) {
      Destination to;
      to.ip = asio::ip::make_address(relay.TunnelIp());
      to.port = 27015;
      std::vector<double> rtts;
      std::array<char, 64> rbuf;
      for (int i = 0; i < 300; ++i) {
        std::promise<bool> got;
        auto t0 = std::chrono::steady_clock::now();
        (*conn)->AsyncReceiveFrom(asio::buffer(rbuf), [&](auto e, size_t, const Destination&) { got.set_value(!e); });
        (*conn)->AsyncSendTo(asio::buffer("rtt", 3), to, [](auto, size_t) {});
        auto fut = got.get_future();
        if (fut.wait_for(2s) != std::future_status::ready) {
          (*conn)->Close();
          fut.wait();
          break;
        }
        if (fut.get())
          rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
      std::tie(f.p50_us, f.p99_us) = Percentiles(rtts);
      (*conn)->Close();
    }
  }
  ep.Close();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return f;
}

struct Download {
  double bytes = 0, secs = 0;
  double gbps() const { return secs > 0 ? bytes * 8 / secs / 1e9 : 0; }
};

// One curl download in `ns`; `how` is "--noproxy '*'" or a proxy option.
Download Fetch(const Netns& ns, const std::string& url, const std::string& how = "--noproxy '*'") {
  std::string out = ns.Run(fmt::format("curl -s -m {} {} -o /dev/null -w '%{{size_download}} %{{time_total}}' '{}'",
                                       kDownloadSeconds + 15, how, url))
                        .output;
  Download d;
  if (std::sscanf(out.c_str(), "%lf %lf", &d.bytes, &d.secs) != 2) d = {};
  return d;
}

std::string BulkUrl(const std::string& ip, int port) {
  return fmt::format("http://{}:{}/bulk?seconds={}", ip, port, kDownloadSeconds);
}

std::string Self() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

GameFigures Game(const Netns& ns, const Relay& relay) {
  GameFigures g;
  bench::ParseGame(ns.Run(fmt::format("{} --game {} 27015 {}", Self(), relay.TunnelIp(), kGameDatagrams)).output, g);
  return g;
}

// The game while a direct download runs in the same namespace; the download's rate in `beside`.
GameFigures GameBesideDownload(const Netns& ns, const Relay& relay, Download& beside) {
  std::thread download([&] { beside = Fetch(ns, BulkUrl(kInternetIp, 443)); });
  // The stream is at full rate after its first second; the game's two seconds end well before it does.
  std::this_thread::sleep_for(1500ms);
  GameFigures g = Game(ns, relay);
  download.join();
  return g;
}

// Tunnel bulk with the CPU seconds per GB of the process `cpu` reads.
struct Bulk {
  double gbps = 0, cpu_per_gb = 0;
};

Bulk TunnelBulk(const Netns& ns, const Relay& relay, const std::function<double()>& cpu,
                const std::string& how = "--noproxy '*'") {
  double cpu0 = cpu();
  Download d = Fetch(ns, BulkUrl(relay.TunnelIp(), 8080), how);
  return {d.gbps(), d.bytes > 0 ? (cpu() - cpu0) / (d.bytes / 1e9) : 0};
}

struct Run {
  GameFigures full_idle, full_beside, wg_idle, wg_beside;
  Download full_beside_dl, wg_beside_dl;
  double no_capture = 0, full_direct = 0;
  Bulk full, wg, split;
  EndpointFigures endpoint;
};

double OpensslCeilingGbps() {
  std::string out =
      RunCommand("openssl speed -evp chacha20-poly1305 -seconds 1 -bytes 1024 2>/dev/null | tail -1").output;
  auto k = out.rfind(' ');
  if (k == std::string::npos) return 0;
  double kbps = std::atof(out.substr(k + 1).c_str());  // thousands of bytes per second, "123456.78k"
  return kbps * 1000 * 8 / 1e9;
}

// --- the report ---------------------------------------------------------------------------------------

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string Range(const std::vector<double>& v, int digits) {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  if (*lo == *hi) return fmt::format("{:.{}f}", *lo, digits);
  return fmt::format("{:.{}f}–{:.{}f}", *lo, digits, *hi, digits);
}

template <class F>
std::vector<double> Pick(const std::vector<Run>& runs, F f) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(f(r));
  return v;
}

// Widths counted in characters, so that a range's dash takes one column.
void Line(const std::string& what, const std::string& ours, const std::string& ref, const std::string& ratio,
          const std::string& goal) {
  fmt::print("{:<40} {:<24} {:<38} {:>6}  {}\n", what, ours, ref, ratio, goal);
}

// A row: ours against a reference, the ratio of the medians and, where one is set, the target:
// `at_most` says the ratio must stay at or below it, otherwise reach it.
void Row(const std::string& what, const std::vector<double>& ours, const std::string& ref_name,
         const std::vector<double>& ref, const std::string& unit, int digits, double target = 0, bool at_most = false) {
  double ratio = Median(ref) > 0 ? Median(ours) / Median(ref) : 0;
  std::string goal = "";
  if (target > 0) {
    bool pass = ratio > 0 && (at_most ? ratio <= target : ratio >= target);
    goal = fmt::format("{} {:.2f}  {}", at_most ? "<=" : ">=", target, pass ? "pass" : "FAIL");
  }
  std::string cells = fmt::format("{} {}", Range(ours, digits), unit);
  std::string refs = fmt::format("{} {} {}", ref_name, Range(ref, digits), unit);
  Line(what, cells, refs, fmt::format("{:.2f}", ratio), goal);
}

void Report(const std::vector<Run>& runs, double ceiling, long rss) {
  auto g = [&](GameFigures Run::*game, double GameFigures::*field) {
    return Pick(runs, [&](const Run& r) { return (r.*game).*field; });
  };
  std::puts("");
  Line("", "full mode", "reference", "ratio", "target");
  Row("game round trip p50, idle", g(&Run::full_idle, &GameFigures::p50_us), "wireguard-go",
      g(&Run::wg_idle, &GameFigures::p50_us), "us", 0, 0.8, true);
  Row("game round trip p99, idle", g(&Run::full_idle, &GameFigures::p99_us), "wireguard-go",
      g(&Run::wg_idle, &GameFigures::p99_us), "us", 0);
  Row("game round trip p50, beside a download", g(&Run::full_beside, &GameFigures::p50_us), "wireguard-go",
      g(&Run::wg_beside, &GameFigures::p50_us), "us", 0);
  Row("game round trip p99, beside a download", g(&Run::full_beside, &GameFigures::p99_us), "wireguard-go",
      g(&Run::wg_beside, &GameFigures::p99_us), "us", 0, 0.5, true);
  int full_lost = 0, full_sent = 0, wg_lost = 0, wg_sent = 0;
  for (const auto& r : runs) {
    full_lost += r.full_idle.lost() + r.full_beside.lost();
    full_sent += r.full_idle.sent + r.full_beside.sent;
    wg_lost += r.wg_idle.lost() + r.wg_beside.lost();
    wg_sent += r.wg_idle.sent + r.wg_beside.sent;
  }
  Line("game datagrams lost", fmt::format("{} of {}", full_lost, full_sent),
       fmt::format("wireguard-go {} of {}", wg_lost, wg_sent), "",
       fmt::format("= 0     {}", full_lost == 0 && full_sent > 0 ? "pass" : "FAIL"));
  Row("direct download", Pick(runs, [](const Run& r) { return r.full_direct; }), "no capture",
      Pick(runs, [](const Run& r) { return r.no_capture; }), "Gbit/s", 2, 0.9);
  Row("direct download beside the game", Pick(runs, [](const Run& r) { return r.full_beside_dl.gbps(); }),
      "peer ns, no capture", Pick(runs, [](const Run& r) { return r.wg_beside_dl.gbps(); }), "Gbit/s", 2);
  Row("tunnel bulk", Pick(runs, [](const Run& r) { return r.full.gbps; }), "wireguard-go",
      Pick(runs, [](const Run& r) { return r.wg.gbps; }), "Gbit/s", 2, 1.5);
  Row("tunnel CPU per GB (backend process)", Pick(runs, [](const Run& r) { return r.full.cpu_per_gb; }), "wireguard-go",
      Pick(runs, [](const Run& r) { return r.wg.cpu_per_gb; }), "s", 2, 0.7, true);
  Row("split mode: tunnel bulk through SOCKS5", Pick(runs, [](const Run& r) { return r.split.gbps; }), "wireguard-go",
      Pick(runs, [](const Run& r) { return r.wg.gbps; }), "Gbit/s", 2, 1.0);
  Row("split mode: CPU per GB", Pick(runs, [](const Run& r) { return r.split.cpu_per_gb; }), "wireguard-go",
      Pick(runs, [](const Run& r) { return r.wg.cpu_per_gb; }), "s", 2);

  std::puts("");
  Line("", "our endpoint alone", "reference", "ratio", "");
  Row("tunnel bulk", Pick(runs, [](const Run& r) { return r.endpoint.gbps; }), "wireguard-go",
      Pick(runs, [](const Run& r) { return r.wg.gbps; }), "Gbit/s", 2);
  Row("UDP ping-pong p50 (300, one at a time)", Pick(runs, [](const Run& r) { return r.endpoint.p50_us; }),
      "wireguard-go game idle", g(&Run::wg_idle, &GameFigures::p50_us), "us", 0);
  Row("UDP ping-pong p99", Pick(runs, [](const Run& r) { return r.endpoint.p99_us; }), "wireguard-go game idle",
      g(&Run::wg_idle, &GameFigures::p99_us), "us", 0);
  Row("CPU per GB (this process, 2 threads)", Pick(runs, [](const Run& r) { return r.endpoint.cpu_per_gb; }),
      "wireguard-go", Pick(runs, [](const Run& r) { return r.wg.cpu_per_gb; }), "s", 2);
  std::vector<double> eps = Pick(runs, [](const Run& r) { return r.endpoint.gbps; });
  std::printf("peak RSS of this process: %ld KiB\n", rss);
  std::printf("ceiling: openssl chacha20-poly1305 (1 KiB blocks, one core) %.2f Gbit/s; our endpoint at %.1f%%\n",
              ceiling, ceiling > 0 ? 100 * Median(eps) / ceiling : 0);
  std::printf("(ranges are min–max over the runs, ratios are of the medians; a ratio is ours over the reference)\n");
}

// The relay's namespace owns the tunnel address, so a packet that skipped the tunnel would reach the echo
// and the servers all the same, and a tunnel figure would measure no tunnel. Packets to the tunnel network
// that arrive on the desktop's or the peer's link are refused: the local table is moved behind a rule that
// prohibits them.
bool GuardTunnel(Relay& relay, const std::vector<std::string>& links) {
  std::string cmd = "ip rule add pref 100 lookup local && ip rule del pref 0";
  for (const auto& link : links)
    cmd = "ip rule add pref 10 iif " + link + " to " + relay.Env("RELAY_TUNNEL_NET") + " prohibit && " + cmd;
  return relay.InNamespace("sh -c '" + cmd + "'").status == 0;
}

// --- the rig --------------------------------------------------------------------------------------------

int Bench(int runs) {
  const std::string pid = std::to_string(::getpid()), id = std::to_string(::getpid() % 100000);
  bench::WorkDir work("bench-tunnel", BENCH_TEMPLATE);
  const fs::path& dir = work.path();
  int rc = 1;
  {
    Relay relay("tbench");
    if (!relay.ok()) {
      std::printf("relay failed: %s\n", relay.error().c_str());
      return 1;
    }
    const std::string rns = relay.Namespace(), tip = relay.TunnelIp();
    Netns desk("ztbench-desk-" + pid), peer("ztbench-peer-" + pid);
    bool linked = desk.ok() && peer.ok() &&
                  bench::Link(rns, "zbdr" + id, "10.203.0.1", desk.name(), "zbdd" + id, "10.203.0.2") &&
                  bench::Link(rns, "zbpr" + id, "10.204.0.1", peer.name(), "zbpp" + id, "10.204.0.2") &&
                  desk.Run("ip route add default via 10.203.0.1").status == 0 &&
                  peer.Run("ip route add default via 10.204.0.1").status == 0 &&
                  relay.InNamespace("ip addr add " + kInternetIp + "/32 dev lo").status == 0 &&
                  GuardTunnel(relay, {"zbdr" + id, "zbpr" + id});
    if (!linked) {
      std::printf("the namespaces could not be set up\n");
      return 1;
    }
    const std::string self = Self(), logs = dir.string();
    bench::Child tunnel_bulk(rns, {self, "--bulk-server", tip, "8080"}, {}, logs + "/bulk-tunnel.log");
    bench::Child internet_bulk(rns, {self, "--bulk-server", kInternetIp, "443"}, {}, logs + "/bulk-internet.log");
    bench::Child echo(rns, {self, "--udp-echo", tip, "27015"}, {}, logs + "/echo.log");
    std::vector<std::string> svc_args = {BENCH_DEVSERVICE, "--config", (dir / "service.json").string(), "--port",
                                         "8787"};
    for (auto& f : relay.DevServiceFlags()) svc_args.push_back(f);
    bench::Child service(desk.name(), svc_args, {}, logs + "/devservice.log");
    bench::WireGuardGo wggo(peer.name(), relay, relay.DeviceIp(201), logs + "/wireguard-go.log");
    bool servers = bench::WaitReady(tunnel_bulk, logs + "/bulk-tunnel.log") &&
                   bench::WaitReady(internet_bulk, logs + "/bulk-internet.log") &&
                   bench::WaitReady(echo, logs + "/echo.log");
    bool service_up = false;
    for (int i = 0; i < 200 && !service_up && service.Running(); ++i) {
      service_up = desk.Run("curl -s -o /dev/null -m 2 http://127.0.0.1:8787/api/client-version").status == 0;
      if (!service_up) std::this_thread::sleep_for(50ms);
    }
    bench::Backend backend(desk.name(), BENCH_BACKEND, (dir / "backend").string());
    if (!servers || !service_up || !wggo.ok() || !backend.ok()) {
      std::printf("the rig did not come up: servers %d, service %d, wireguard-go %d, backend %d\n%s", servers,
                  service_up, wggo.ok(), backend.ok(), backend.LogTail().c_str());
      return 1;
    }
    auto backend_cpu = [&] { return backend.CpuSeconds(); };
    auto wg_cpu = [&] { return wggo.CpuSeconds(); };
    std::vector<Run> results;
    std::string answer, failure;
    // The backend's part of a run; false, with `failure` set, when a start failed.
    auto backend_part = [&](Run& r) {
      backend.Stop();
      r.no_capture = Fetch(desk, BulkUrl(kInternetIp, 443)).gbps();
      if (Stopping()) return true;
      if (!backend.Start("split", answer)) {
        failure = "split-mode start failed: " + answer;
        return false;
      }
      r.split = TunnelBulk(desk, relay, backend_cpu, "--socks5-hostname 127.0.0.1:2080");
      backend.Stop();
      if (Stopping()) return true;
      if (!backend.Start("full", answer)) {
        failure = "full-mode start failed: " + answer;
        return false;
      }
      if (std::string st = backend.Status(); st.find("\"chan_mode\":\"wg\"") == std::string::npos) {
        failure = "full mode runs without its tunnel: " + st;
        return false;
      }
      std::this_thread::sleep_for(1s);
      r.full_idle = Game(desk, relay);
      if (Stopping()) return true;
      r.full_beside = GameBesideDownload(desk, relay, r.full_beside_dl);
      if (Stopping()) return true;
      r.full_direct = Fetch(desk, BulkUrl(kInternetIp, 443)).gbps();
      r.full = TunnelBulk(desk, relay, backend_cpu);
      backend.Stop();
      return true;
    };
    auto reference_part = [&](Run& r) {
      r.wg_idle = Game(peer, relay);
      if (Stopping()) return;
      r.wg_beside = GameBesideDownload(peer, relay, r.wg_beside_dl);
      if (Stopping()) return;
      r.wg = TunnelBulk(peer, relay, wg_cpu);
      if (Stopping()) return;
      r.endpoint = Endpoint(relay);
    };
    // Every other run takes the reference first, so that a drift of the machine's load evens out.
    for (int i = 0; i < runs && !Stopping() && failure.empty(); ++i) {
      std::printf("run %d of %d ...\n", i + 1, runs);
      std::fflush(stdout);
      Run r;
      if (i % 2) reference_part(r);
      if (!Stopping() && !backend_part(r)) break;
      if (i % 2 == 0 && !Stopping()) reference_part(r);
      if (!Stopping()) results.push_back(r);
    }
    backend.Stop();
    if (!failure.empty()) std::printf("%s\n%s", failure.c_str(), backend.LogTail().c_str());
    if (Stopping()) std::printf("stopped; removing the namespaces\n");
    if (!results.empty()) {
      std::printf(
          "\nbench_tunnel: %zu interleaved run(s) on %ld cores; game: %d datagrams of 64 B, one per ms, "
          "to udp:27015 behind the relay; downloads: one TCP stream of curl for %d s\n",
          results.size(), ::sysconf(_SC_NPROCESSORS_ONLN), kGameDatagrams, kDownloadSeconds);
      Report(results, OpensslCeilingGbps(), PeakRssKb());
      rc = failure.empty() ? 0 : 1;
    }
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (int rc = bench::RunRole(argc, argv); rc >= 0) return rc;
  int runs = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, kMaxRuns) : 3;
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0 || !zt::relay::NamespacesAllowed()) {
    std::puts("skipped: needs root, /dev/net/tun and network namespaces");
    return 0;
  }
  bench::CatchStopSignals();
  bench::RemoveLeftovers({"ztbench-desk-", "ztbench-peer-"}, "tbench");
  return Bench(runs);
}
