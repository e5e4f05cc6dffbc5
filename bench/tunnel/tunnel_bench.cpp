// Tunnel benchmark: downloads the same amount through our endpoint and through wireguard-go (a client
// namespace joined to the relay's namespace by its own veth pair), measures UDP round trips through
// both, and prints throughput, RTT p50/p99, CPU seconds per GB, peak RSS and the ratios, with
// `openssl speed -evp chacha20-poly1305` as the crypto ceiling. The full-mode row runs the same curl and
// UDP client as the wireguard-go row, in a "desktop" namespace whose routes (auto_route, strict_route)
// send everything into our TUN inbound, which hands it to our endpoint. Everything stays inside
// namespaces this program creates; every loop is bounded.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "relay_fixture.h"
#include "stream_util.h"
#include "tun/tun_inbound.h"
#include "tun_fixture.h"
#include "wireguard/endpoint.h"

namespace {

using namespace corvex;
using namespace std::chrono_literals;
using zt::relay::Relay;
using zt::relay::RunCommand;
namespace asio = boost::asio;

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

// A figure whose step fails stays 0 and is printed as such. Rates are decimal: megabits of 1e6
// bits, gigabytes of 1e9 bytes.
struct Figures {
  double mbps = 0, cpu_per_gb = 0, p50_ms = 0, p99_ms = 0;
};

// Takes a copy because it sorts. With 300 samples it picks indexes 150 and 297; with a single
// sample both results are that sample.
std::pair<double, double> Percentiles(std::vector<double> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Measures the endpoint from inside this process, with no TUN device or curl in between: this
// thread issues blocking reads and waits while two io threads run the handlers.
Figures Ours(Relay& relay, size_t megabytes) {
  asio::io_context io;
  // Without the guard, run() would return at once in both threads, since nothing is queued yet.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  auto key = wg::GeneratePrivateKey();
  // The relay has to know this public key before the endpoint starts its handshake. The address
  // registered here is the one the endpoint then uses as its own.
  relay.AddPeer(wg::KeyToBase64(wg::PublicKey(key)), relay.DeviceIp());
  WireGuardEndpointOptions o;
  o.tag = "wg-ep";
  o.mtu = 1420;
  o.address = {relay.DeviceIp() + "/32"};
  o.private_key = wg::KeyToBase64(key);
  WireGuardPeerOptions p;
  p.address = relay.Env("RELAY_HOST");
  p.port = static_cast<uint16_t>(std::stoi(relay.Env("RELAY_PORT")));
  p.public_key = relay.Env("RELAY_PUBLIC_KEY");
  p.allowed_ips = {"0.0.0.0/0"};
  o.peers = {p};
  wg::WireGuardEndpoint ep(io, nullptr, o);
  Figures f;
  if (ep.Start().ok()) {
    auto [ec, s] = wg::testing::Dial(ep, asio::make_strand(io), relay.TunnelIp(), 80);
    if (!ec) {
      // The size is in units of 2^20 bytes, so 64 asks for 67108864. Connection: close makes the
      // server end the stream, which is what stops the read loop below.
      std::string req =
          "GET /large?bytes=" + std::to_string(megabytes << 20) + " HTTP/1.1\r\nHost: r\r\nConnection: close\r\n\r\n";
      double cpu0 = CpuSeconds();
      auto t0 = std::chrono::steady_clock::now();
      wg::testing::WriteAll(*s, req.data(), req.size());
      std::vector<char> buf(1 << 16);
      size_t total = 0;
      for (;;) {
        auto [rec, n] = wg::testing::ReadSome(*s, buf.data(), buf.size());
        // Added before the error is looked at, so bytes delivered together with the end of the
        // stream still count. The total includes the response head, unlike curl's size_download in
        // the other rows.
        total += n;
        if (rec) break;
      }
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // 67108864 bytes in 1 s come out as about 536.9 Mbit/s.
      f.mbps = double(total) * 8 / secs / 1e6;
      f.cpu_per_gb = (CpuSeconds() - cpu0) / (double(total) / 1e9);
    }
    auto conn = ep.ListenUdp(asio::make_strand(io));
    if (conn.ok()) {
      Destination to;
      to.ip = asio::ip::make_address(relay.TunnelIp());
      to.port = 7;
      std::vector<double> rtts;
      std::array<char, 64> rbuf;
      // One packet is in flight at a time, so no round trip includes queueing behind another. The
      // receive is posted before the send, so the echo finds a reader waiting.
      for (int i = 0; i < 300; ++i) {
        std::promise<bool> got;
        auto t0 = std::chrono::steady_clock::now();
        (*conn)->AsyncReceiveFrom(asio::buffer(rbuf), [&](auto e, size_t, const Destination&) { got.set_value(!e); });
        (*conn)->AsyncSendTo(asio::buffer("rtt", 3), to, [](auto, size_t) {});
        auto fut = got.get_future();
        // The pending receive refers to the promise and the buffer on this stack. After a timeout
        // the socket is closed to make that receive complete, and the wait holds the scope open
        // until its handler has run.
        if (fut.wait_for(2s) != std::future_status::ready) {
          (*conn)->Close();
          fut.wait();
          break;
        }
        // A receive that ended in an error yields no sample, but the loop carries on.
        if (fut.get())
          rtts.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      std::tie(f.p50_ms, f.p99_ms) = Percentiles(rtts);
      (*conn)->Close();
    }
  }
  // The endpoint closes while the io threads can still run its handlers. Only then is the context
  // stopped, and the threads are joined before the endpoint and the context they use are
  // destroyed.
  ep.Close();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return f;
}

// The counterpart of CpuSeconds for another process. A network namespace does not hide processes,
// so the pid can be read from here. Fields are counted from 3, the first one after the command
// name, and a stat text without ')' gives 0.
double ProcCpu(const std::string& pid) {
  std::string stat = RunCommand("cat /proc/" + pid + "/stat").output;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) {
      st = std::stod(field);
      break;
    }
  }
  return (ut + st) / double(sysconf(_SC_CLK_TCK));
}

// curl's download and a UDP echo client, run with `nsx` (a namespace prefix); `cpu` reads the CPU seconds
// of whatever carries the tunnel.
Figures ClientFigures(Relay& relay, const std::string& nsx, size_t megabytes, const std::function<double()>& cpu) {
  Figures f;
  // Sampled around the curl run alone, so the UDP round trips add nothing to the CPU figure.
  double cpu0 = cpu();
  std::string out = RunCommand(nsx + "curl -s -m 300 -o /dev/null -w '%{size_download} %{time_total}' 'http://" +
                               relay.TunnelIp() + "/large?bytes=" + std::to_string(megabytes << 20) + "'")
                        .output;
  // If curl prints nothing, these defaults give 0 Mbit/s without dividing by zero.
  double bytes = 0, secs = 1;
  std::sscanf(out.c_str(), "%lf %lf", &bytes, &secs);
  f.mbps = bytes * 8 / secs / 1e6;
  f.cpu_per_gb = bytes > 0 ? (cpu() - cpu0) / (bytes / 1e9) : 0;
  // The script goes to the shell inside double quotes, so it may use only single quotes. Its line
  // breaks are real ones, because try and except cannot share a line with other statements. It
  // picks the same percentile indexes as Percentiles and stops at the first echo missing for 2 s.
  std::string py =
      "import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(2)\nr=[]\nfor i in "
      "range(300):\n t=time.perf_counter();s.sendto(b'rtt',('" +
      relay.TunnelIp() +
      "',7))\n try:\n  s.recvfrom(64);r.append((time.perf_counter()-t)*1000)\n except Exception: break\nr.sort()\n"
      "print(r[len(r)//2] if r else 0, r[min(len(r)-1,len(r)*99//100)] if r else 0)\n";
  std::string rtt = RunCommand(nsx + "/usr/bin/python3 -c \"" + py + "\"").output;
  std::sscanf(rtt.c_str(), "%lf %lf", &f.p50_ms, &f.p99_ms);
  return f;
}

// The full-mode path: the desktop namespace holds only our TUN device and the routes auto_route adds;
// this process carries its traffic through the TUN inbound and our endpoint.
Figures FullMode(Relay& relay, size_t megabytes) {
  // The process id keeps names of parallel runs apart.
  std::string ns = "ztbf" + std::to_string(getpid()), nsx = "ip netns exec " + ns + " ";
  // A new network namespace starts with even its loopback interface down.
  RunCommand("ip netns add " + ns + " && " + nsx + "ip link set lo up");
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  auto key = wg::GeneratePrivateKey();
  // Each of the three runs registers its own key, here with an address picked by a different
  // DeviceIp argument.
  relay.AddPeer(wg::KeyToBase64(wg::PublicKey(key)), relay.DeviceIp(5));
  WireGuardEndpointOptions o;
  o.tag = "wg-ep";
  o.mtu = 1420;
  o.address = {relay.DeviceIp(5) + "/32"};
  o.private_key = wg::KeyToBase64(key);
  WireGuardPeerOptions p;
  p.address = relay.Env("RELAY_HOST");
  p.port = static_cast<uint16_t>(std::stoi(relay.Env("RELAY_PORT")));
  p.public_key = relay.Env("RELAY_PUBLIC_KEY");
  p.allowed_ips = {"0.0.0.0/0"};
  o.peers = {p};
  wg::WireGuardEndpoint ep(io, nullptr, o);
  Figures f;
  if (ep.Start().ok()) {
    corvex::testing::TestDispatcher dispatcher(io, ep, asio::ip::make_network_v4(relay.Env("RELAY_TUNNEL_NET")));
    TunInboundOptions to;
    to.tag = "tun-in";
    // At most nine characters, within the 15 that Linux allows for an interface name.
    to.interface_name = "zbft" + std::to_string(getpid() % 100000);
    to.address = {"172.19.0.1/30"};
    to.mtu = 1500;  // the packaged template's
    to.auto_route = to.strict_route = true;
    tun::TunInbound in(io, dispatcher, to, std::make_unique<corvex::testing::NamespacedTun>(ns),
                       corvex::testing::RouteTableIn(ns), {p.address});
    if (auto st = in.Start(); st.ok()) {
      // The tunnel is carried by this process, so its own CPU time is the one to charge; curl and
      // python are separate processes and stay out of it.
      f = ClientFigures(relay, nsx, megabytes, CpuSeconds);
    } else {
      std::printf("full mode did not start: %s\n", st.message().c_str());
    }
    // Shut down from the outside in: first the inbound that feeds traffic, then the endpoint it
    // feeds, then the io threads. The namespace is deleted once all of them are done.
    in.Close();
  }
  ep.Close();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  RunCommand("ip netns del " + ns);
  return f;
}

// A wireguard-go client in its own namespace, joined to the relay's namespace by a veth pair.
Figures Peer(Relay& relay, size_t megabytes) {
  std::string ns = "ztbp" + std::to_string(getpid()), a = "zbpa" + std::to_string(getpid() % 100000),
              b = "zbpb" + std::to_string(getpid() % 100000), wgif = "zbpw" + std::to_string(getpid() % 100000);
  std::string ip = relay.DeviceIp(3);
  std::string key = RunCommand("wg genkey").output;
  // The wg tools end their output with a newline, which would otherwise end up inside the quoted
  // key in the commands below.
  key.pop_back();
  std::string pub = RunCommand("printf '%s' '" + key + "' | wg pubkey").output;
  pub.pop_back();
  relay.AddPeer(pub, ip);
  std::string nsx = "ip netns exec " + ns + " ";
  // Both ends are created here and then moved. Addresses are given only afterwards, because an
  // interface loses them when it changes namespace.
  RunCommand("ip netns add " + ns + " && ip link add " + a + " type veth peer name " + b + " && ip link set " + a +
             " netns " + relay.Namespace() + " && ip link set " + b + " netns " + ns);
  relay.InNamespace("ip addr add 10.201.0.1/30 dev " + a);
  relay.InNamespace("ip link set " + a + " up");
  // A /30 holds just two usable hosts: .1 on the relay's side and .2 here.
  RunCommand(nsx + "ip addr add 10.201.0.2/30 dev " + b + " && " + nsx + "ip link set " + b + " up && " + nsx +
             "ip link set lo up");
  // wireguard-go goes into the background by itself, so the command returns while the interface
  // stays up. The variable lets it run on Linux, where it otherwise points to the kernel module.
  RunCommand("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 " + nsx + "wireguard-go " + wgif + " 2>&1");
  // wg takes the private key as a file name, hence /dev/stdin. The endpoint is the relay's end of
  // the veth pair. wg set installs no routes; the /24 address given next brings the one to the
  // tunnel network.
  RunCommand("printf '%s' '" + key + "' | " + nsx + "wg set " + wgif + " private-key /dev/stdin peer " +
             relay.Env("RELAY_PUBLIC_KEY") + " endpoint 10.201.0.1:" + relay.Env("RELAY_PORT") + " allowed-ips " +
             relay.Env("RELAY_TUNNEL_NET"));
  // The same MTU as our endpoint uses, so both sides cut the download into packets of like size.
  RunCommand(nsx + "ip addr add " + ip + "/24 dev " + wgif + " && " + nsx + "ip link set " + wgif + " mtu 1420 up");
  // wireguard-go is the only process left in the client namespace between the commands.
  std::string pid = RunCommand("ip netns pids " + ns + " | head -1").output;
  if (!pid.empty()) pid.pop_back();
  Figures f = ClientFigures(relay, nsx, megabytes, [&] { return ProcCpu(pid); });
  // A running process would keep the namespace alive even after its name is deleted, so it is
  // ended first.
  if (!pid.empty()) RunCommand("kill " + pid);
  RunCommand("ip netns del " + ns);
  return f;
}

// One block size leaves one figure in the last column, found after the last blank; atof stops at
// the "k". 123456.78k becomes about 987.7 Mbit/s.
double OpensslCeilingMbps() {
  std::string out =
      RunCommand("openssl speed -evp chacha20-poly1305 -seconds 1 -bytes 1024 2>/dev/null | tail -1").output;
  auto k = out.rfind(' ');
  if (k == std::string::npos) return 0;
  double kbps = std::atof(out.substr(k + 1).c_str());  // thousands of bytes per second, "123456.78k"
  return kbps * 1000 * 8 / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // The optional argument is the download size per run; text that is not a number makes stoul
  // throw.
  size_t mb = argc > 1 ? std::stoul(argv[1]) : 64;
  // A machine that forbids namespaces counts as a skip, so the exit code is 0, while a relay that
  // fails to start gives 1.
  if (!zt::relay::NamespacesAllowed()) {
    std::puts("skipped: network namespaces cannot be created here");
    return 0;
  }
  Relay relay("b");
  if (!relay.ok()) {
    std::printf("relay failed: %s\n", relay.error().c_str());
    return 1;
  }
  Figures ours = Ours(relay, mb);
  // Read before the other runs, since the peak never falls and would otherwise include the
  // full-mode run.
  long rss = PeakRssKb();
  Figures full = FullMode(relay, mb);
  Figures peer = Peer(relay, mb);
  double ceiling = OpensslCeilingMbps();
  // A run that failed has 0 as divisor; the ratio then prints as 0 instead of infinity.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::printf("tunnel benchmark, %zu MB download, UDP echo x300\n", mb);
  std::printf("%-14s %12s %10s %10s %12s\n", "", "TCP Mbit/s", "RTT p50", "RTT p99", "CPU s/GB");
  std::printf("%-14s %12.1f %8.3fms %8.3fms %12.2f\n", "corvex", ours.mbps, ours.p50_ms, ours.p99_ms, ours.cpu_per_gb);
  std::printf("%-14s %12.1f %8.3fms %8.3fms %12.2f\n", "corvex full", full.mbps, full.p50_ms, full.p99_ms,
              full.cpu_per_gb);
  std::printf("%-14s %12.1f %8.3fms %8.3fms %12.2f\n", "wireguard-go", peer.mbps, peer.p50_ms, peer.p99_ms,
              peer.cpu_per_gb);
  std::printf("ratio corvex/wireguard-go: throughput %.2f, p50 %.2f, p99 %.2f, CPU/GB %.2f\n",
              ratio(ours.mbps, peer.mbps), ratio(ours.p50_ms, peer.p50_ms), ratio(ours.p99_ms, peer.p99_ms),
              ratio(ours.cpu_per_gb, peer.cpu_per_gb));
  std::printf("ratio full mode/wireguard-go: throughput %.2f, p50 %.2f, p99 %.2f, CPU/GB %.2f\n",
              ratio(full.mbps, peer.mbps), ratio(full.p50_ms, peer.p50_ms), ratio(full.p99_ms, peer.p99_ms),
              ratio(full.cpu_per_gb, peer.cpu_per_gb));
  std::printf("peak RSS of this process: %ld KiB\n", rss);
  // 500 Mbit/s against a ceiling of 2000 prints as 25.0%.
  std::printf("ceiling: openssl chacha20-poly1305 (1 KiB blocks, one core) %.0f Mbit/s; corvex at %.1f%%\n", ceiling,
              100 * ratio(ours.mbps, ceiling));
  return 0;
}
