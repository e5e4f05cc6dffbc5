// Throughput of the TUN device: one TCP stream routed into a TUN in a namespace this program creates,
// read, rewritten and written back by one thread (engine/tests/wireguard/tun_loopback.h), once per way
// of opening the device. Prints bytes/s, reads/s, bytes per read and CPU seconds per GB of the whole
// process (sender, receiver and the reader thread), with ratios against the plain device.
//   build/bench/bench_tun [MB per run, default 2048]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "relay_fixture.h"
#include "tun_fixture.h"
#include "tun_loopback.h"

namespace {

using namespace corvex;
using zt::relay::RunCommand;

struct Figures {
  double gbit_s = 0, reads_s = 0, bytes_per_read = 0, cpu_s_per_gb = 0;
  bool ok = false;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

Figures Run(const char* name, bool offload, size_t cut_to, size_t bytes) {
  Figures f;
  std::string ns = "ztbt" + std::to_string(getpid());
  RunCommand("ip netns del " + ns + " 2>/dev/null");
  RunCommand("ip netns add " + ns);
  testing::NamespacedTun dev(ns);
  tun::TunConfig config{"ztbt" + std::to_string(getpid() % 100000), {"172.19.0.1/30"}, 1500, offload};
  std::string err = dev.Open(config);
  if (err.empty() && dev.Offloading() == offload) {
    RunCommand("ip netns exec " + ns + " ip route add 10.9.0.0/24 dev " + dev.Name());
    testing::RunInNamespace(ns, [&] {
      uint16_t port = 0;
      int listener = testing::ListenOnTun(&port);
      if (listener < 0) return;
      size_t packets = 0, received = 0;
      double cpu0 = CpuSeconds();
      auto t0 = std::chrono::steady_clock::now();
      {
        testing::TunLoopback loop(dev, port, {}, cut_to);
        received = testing::SendThroughLoop(listener, bytes, 30);
        packets = loop.packets();
      }
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      double cpu = CpuSeconds() - cpu0;
      ::close(listener);
      f.ok = received == bytes;
      f.gbit_s = double(received) * 8 / secs / 1e9;
      f.reads_s = double(packets) / secs;
      f.bytes_per_read = packets ? double(received) / double(packets) : 0;
      f.cpu_s_per_gb = cpu / (double(received) / 1e9);
    });
  } else {
    std::fprintf(stderr, "%s: %s\n", name, err.empty() ? "offloads not granted" : err.c_str());
  }
  RunCommand("ip netns del " + ns);
  std::printf("%-34s %s %7.2f Gbit/s %10.0f reads/s %8.0f B/read %6.2f CPU s/GB\n", name, f.ok ? "  " : "!!", f.gbit_s,
              f.reads_s, f.bytes_per_read, f.cpu_s_per_gb);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (!zt::relay::NamespacesAllowed()) {
    std::fprintf(stderr, "bench_tun: needs root (network namespaces)\n");
    return 1;
  }
  size_t bytes = size_t(argc > 1 ? std::atol(argv[1]) : 2048) << 20;
  std::printf("one TCP stream of %zu MB through a TUN and back, %u cores\n", bytes >> 20,
              std::thread::hardware_concurrency());
  Figures plain = Run("plain packets", false, 0, bytes);
  Figures off = Run("offloads", true, 0, bytes);
  Figures cut = Run("offloads, cut to 1420 and merged", true, 1420, bytes);
  if (plain.gbit_s > 0)
    std::printf("throughput vs plain: offloads %.2fx, cut and merged %.2fx; CPU per GB: %.2fx, %.2fx\n",
                off.gbit_s / plain.gbit_s, cut.gbit_s / plain.gbit_s, off.cpu_s_per_gb / plain.cpu_s_per_gb,
                cut.cpu_s_per_gb / plain.cpu_s_per_gb);
  return plain.ok && off.ok && cut.ok ? 0 : 1;
}
