// Owner lookup cost with 10,000 TIME_WAIT rows in the TCP table (made here, on loopback, before the
// benchmarks run; they last 60 s, longer than the run).
//   KnownSocket   a connection whose owner was looked up before (index hit)
//   NewSocket     a connection opened just before the lookup (index refreshed from this process)
//   PortOnly      the remote end unknown: the kernel filters its table by local port
//   ProcNetTcp    for scale: one read of /proc/net/tcp, the first step of a table-walking lookup
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/process_lookup.h"

namespace {

using corvex::SocketQuery;

struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 512);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// A connected client socket and the server's side of it.
struct Pair {
  int client = -1, server = -1;
  uint16_t client_port = 0;
};

Pair Connect(const Listener& l) {
  Pair p;
  p.client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(l.port);
  ::connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  p.server = ::accept(l.fd, nullptr, nullptr);
  socklen_t len = sizeof a;
  ::getsockname(p.client, reinterpret_cast<sockaddr*>(&a), &len);
  p.client_port = ntohs(a.sin_port);
  return p;
}

// The client closes first, so its side keeps a TIME_WAIT row.
void MakeTimeWaitRows(int count) {
  static bool made = false;
  if (made) return;
  made = true;
  Listener l;
  for (int i = 0; i < count; ++i) {
    Pair p = Connect(l);
    ::close(p.client);
    ::close(p.server);
  }
  std::ifstream tcp("/proc/net/tcp");
  int rows = 0;
  for (std::string line; std::getline(tcp, line);) rows += line.find(" 06 ") != std::string::npos;
  std::fprintf(stderr, "TIME_WAIT rows in /proc/net/tcp: %d\n", rows);
}

SocketQuery Query(const Pair& p, const Listener& l, bool remote) {
  SocketQuery q{true, "127.0.0.1", p.client_port};
  if (remote) {
    q.remote_ip = "127.0.0.1";
    q.remote_port = l.port;
  }
  return q;
}

void BM_OwnerLookup_KnownSocket(benchmark::State& state) {
  MakeTimeWaitRows(10000);
  Listener l;
  Pair p = Connect(l);
  auto lookup = corvex::MakeProcessLookup();
  auto q = Query(p, l, true);
  if (!lookup->Find(q)) state.SkipWithError("own socket not found");
  for (auto _ : state) benchmark::DoNotOptimize(lookup->Find(q));
  ::close(p.client);
  ::close(p.server);
}
BENCHMARK(BM_OwnerLookup_KnownSocket);

void BM_OwnerLookup_NewSocket(benchmark::State& state) {
  MakeTimeWaitRows(10000);
  Listener l;
  auto lookup = corvex::MakeProcessLookup();
  for (auto _ : state) {
    state.PauseTiming();
    Pair p = Connect(l);
    state.ResumeTiming();
    if (!lookup->Find(Query(p, l, true))) state.SkipWithError("new socket not found");
    state.PauseTiming();
    ::close(p.server);  // the server side closes first: no TIME_WAIT row piles up from here
    ::close(p.client);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OwnerLookup_NewSocket);

void BM_OwnerLookup_PortOnly(benchmark::State& state) {
  MakeTimeWaitRows(10000);
  Listener l;
  Pair p = Connect(l);
  auto lookup = corvex::MakeProcessLookup();
  auto q = Query(p, l, false);
  if (!lookup->Find(q)) state.SkipWithError("own socket not found");
  for (auto _ : state) benchmark::DoNotOptimize(lookup->Find(q));
  ::close(p.client);
  ::close(p.server);
}
BENCHMARK(BM_OwnerLookup_PortOnly);

void BM_ProcNetTcp_Read(benchmark::State& state) {
  MakeTimeWaitRows(10000);
  std::string buf(1 << 16, '\0');
  for (auto _ : state) {
    FILE* f = std::fopen("/proc/net/tcp", "r");
    size_t total = 0;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), f)) total += n;
    std::fclose(f);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ProcNetTcp_Read);

}  // namespace

BENCHMARK_MAIN();
