/*
 * Runs one of four small network programs chosen on the command line: a bulk HTTP server, a UDP
 * echo, a timed datagram client and a connection churner. The servers print "ready" once their
 * socket is bound, which WaitReady looks for in their log, and wake from poll at least once a
 * second to check their deadline. The clients print one line of figures, and ParseGame reads the
 * datagram client's line back. The churner asks the bulk server for sized answers, while the echo
 * returns the datagram client's own timestamps to it.
 */
#include "roles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLifetime = std::chrono::hours(1);
// 256 GiB, or 274,877,906,944 bytes; the ull suffix is needed because the shift would overflow an
// int.
constexpr uint64_t kMaxBulkBytes = 256ull << 30;
// At one datagram per millisecond this is 100 seconds of sending.
constexpr int kMaxGameDatagrams = 100000;
constexpr size_t kGameDatagram = 64;

bool ParseAddress(const char* ip, const char* port, sockaddr_in& a) {
  a = {};
  a.sin_family = AF_INET;
  // Text that is no number gives 0 and is refused. The range check below uses the int, because the
  // 16-bit cast would turn 70000 into 4464.
  int p = std::atoi(port);
  a.sin_port = htons(static_cast<uint16_t>(p));
  return p > 0 && p < 65536 && inet_pton(AF_INET, ip, &a.sin_addr) == 1;
}

int Bound(int type, const char* ip, const char* port) {
  sockaddr_in a;
  if (!ParseAddress(ip, port, a)) return -1;
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "cannot bind %s:%s: %s\n", ip, port, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// On Linux the send timeout also limits connect, so Churn sets it before connecting.
void SetTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One download: the request's head, then zeros until its time is up or the client goes.
void ServeBulk(int fd) {
  // A client that stalls for five seconds makes recv or send fail, which lets this detached thread
  // finish.
  SetTimeouts(fd, 5);
  std::string head;
  char buf[4096];
  // Reads up to the blank line that ends the head. The size check stops a head that never ends;
  // the last append may carry it past 16384 by less than one buffer.
  while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  // Parameters count only in the request line. Without a line end this is npos, and the whole head
  // is searched.
  const size_t line_end = head.find("\r\n");
  int seconds = 5;
  // seconds=90 becomes 30, and seconds=0 or a value that is no number becomes 1.
  if (auto k = head.find("seconds="); k != std::string::npos && k < line_end)
    seconds = std::clamp(std::atoi(head.c_str() + k + 8), 1, 30);
  // A sized download says its length, so that the client tells a cut stream from a whole one.
  uint64_t limit = kMaxBulkBytes;
  std::string length;
  // A size overrides the time: bytes=300 announces and sends 300 zeros, with an hour as the outer
  // bound. bytes=0 gives an empty body.
  if (auto k = head.find("bytes="); k != std::string::npos && k < line_end) {
    limit = std::min<uint64_t>(std::strtoull(head.c_str() + k + 6, nullptr, 10), kMaxBulkBytes);
    length = "Content-Length: " + std::to_string(limit) + "\r\n";
    seconds = 3600;
  }
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + length + "Connection: close\r\n\r\n";
  std::vector<char> zeros(1 << 20, 0);
  bool ok = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
  auto end = Clock::now() + std::chrono::seconds(seconds);
  for (uint64_t sent = 0; ok && sent < limit && Clock::now() < end;) {
    // send may take less than it is offered, so `sent` grows by what it returned, and the last
    // piece is cut to what remains of the limit.
    ssize_t n = ::send(fd, zeros.data(), std::min<uint64_t>(zeros.size(), limit - sent), MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) sent += static_cast<uint64_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read what is in flight before the close, which would otherwise reset the stream.
  for (int i = 0; i < 100 && ::recv(fd, buf, sizeof buf, 0) > 0; ++i) {
  }
  ::close(fd);
}

int BulkServer(const char* ip, const char* port) {
  int fd = Bound(SOCK_STREAM, ip, port);
  if (fd < 0 || ::listen(fd, 64) != 0) return 1;
  // Printed after listen, so a client that connects on seeing it is queued even before accept
  // runs.
  std::printf("ready\n");
  // Standard output going to a file is block-buffered; without the flush WaitReady would not see
  // the line.
  std::fflush(stdout);
  auto end = Clock::now() + kLifetime;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    // The thread owns the connection and closes it. Being detached, it ends with the process if
    // the server returns first.
    if (c >= 0) std::thread(ServeBulk, c).detach();
  }
  return 0;
}

int UdpEcho(const char* ip, const char* port) {
  int fd = Bound(SOCK_DGRAM, ip, port);
  if (fd < 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  auto end = Clock::now() + kLifetime;
  // Larger than the largest UDP datagram, so none is cut.
  char buf[65536];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    // Everything queued is answered before the next wait.
    for (int i = 0; i < 1024; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // MSG_DONTWAIT makes an empty queue end the batch instead of blocking, and the count of 1024
      // brings a steady flood back to the deadline check.
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      // Zero is a valid empty datagram and is echoed; only an error leaves the loop.
      if (n < 0) break;
      ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  return 0;
}

// Monotonic time does not jump when the wall clock is set, and it is the clock Game sleeps on.
int64_t NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Datagram i carries its number and its send time, so the receiver needs nothing from the sender.
int Game(const char* ip, const char* port, int count) {
  sockaddr_in to;
  if (!ParseAddress(ip, port, to) || count <= 0 || count > kMaxGameDatagrams) return 2;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connecting a UDP socket fixes the destination for send and makes the kernel drop datagrams
  // from other addresses.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
  // -1 marks a datagram without a reply. The vector keeps its size; only the receiver writes to
  // it, and this thread reads it after the join, so it needs no lock.
  std::vector<int64_t> rtt(static_cast<size_t>(count), -1);
  int64_t last_send = 0;
  std::atomic<bool> sending{true};
  std::atomic<int64_t> done_at{0};
  std::thread receiver([&] {
    int received = 0;
    char buf[2048];
    // Replies are awaited up to a second after the last datagram left, and never past a fixed bound.
    const int64_t bound = NowNs() + int64_t(count) * 1000000 + 30000000000LL;
    while (received < count && NowNs() < bound) {
      if (!sending && done_at != 0 && NowNs() > done_at + 1000000000) break;
      pollfd p{fd, POLLIN, 0};
      // The short wait lets the end conditions above be checked again soon even when no reply
      // comes.
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A reply needs the 4-byte number and the 8-byte time; this also skips a failed recv.
      if (n < 12) continue;
      uint32_t seq;
      int64_t sent;
      std::memcpy(&seq, buf, 4);
      std::memcpy(&sent, buf + 4, 8);
      // Numbers out of range and duplicates are ignored, so `received` counts distinct datagrams
      // and reaching `count` means all have returned.
      if (seq < rtt.size() && rtt[seq] < 0) {
        rtt[seq] = NowNs() - sent;
        ++received;
      }
    }
  });
  char payload[kGameDatagram] = {};
  const int64_t start = NowNs();
  for (int i = 0; i < count; ++i) {
    // Due times count from the start, not from the previous send, so a late wake-up does not shift
    // the rest: datagram 500 is due 500 ms after the start. A due time already past returns at
    // once, which catches up.
    int64_t due = start + int64_t(i) * 1000000;
    timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    uint32_t seq = static_cast<uint32_t>(i);
    // Stamped after the sleep, so waking late does not add to the round trip.
    last_send = NowNs();
    std::memcpy(payload, &seq, 4);
    std::memcpy(payload + 4, &last_send, 8);
    ::send(fd, payload, sizeof payload, 0);
  }
  // Stored before `sending` is cleared, so a receiver that sees sending as false also sees the
  // final time.
  done_at = last_send;
  sending = false;
  receiver.join();
  ::close(fd);
  std::vector<double> us;
  for (int64_t r : rtt)
    if (r >= 0) us.push_back(double(r) / 1000.0);
  std::sort(us.begin(), us.end());
  // With 2000 replies at(500) is us[1000] and at(990) is us[1980]. Lost datagrams are not in the
  // list and so do not raise the percentiles.
  auto at = [&](size_t permille) {
    return us.empty() ? 0.0 : us[std::min(us.size() - 1, us.size() * permille / 1000)];
  };
  std::printf("%d %zu %.1f %.1f %.1f\n", count, us.size(), at(500), at(990), us.empty() ? 0.0 : us.back());
  return 0;
}

// Short connections one after another on each of `threads` threads for `seconds`: connect, ask the bulk
// server for a few hundred bytes, read to the end. Prints "made failed".
int Churn(const char* ip, const char* port, int seconds, int threads) {
  sockaddr_in to;
  if (!ParseAddress(ip, port, to) || seconds <= 0 || seconds > 3600 || threads <= 0 || threads > 64) return 2;
  const std::string request = "GET /bulk?bytes=300 HTTP/1.1\r\nHost: churn\r\nConnection: close\r\n\r\n";
  std::atomic<long> made{0}, failed{0};
  // One deadline for all threads, checked between connections, so the last connection may run past
  // it.
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      char buf[4096];
      while (Clock::now() < end) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        SetTimeouts(fd, 5);
        size_t got = 0;
        bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        for (int i = 0; ok && i < 1000; ++i) {
          // Zero is the server's orderly end; a negative result is a timeout or a reset and counts
          // as failed.
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n < 0) ok = false;
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        // The answer's head and its 300 bytes.
        ok = ok && got > 300;
        if (fd >= 0) ::close(fd);
        ++(ok ? made : failed);
        // The pause also keeps a thread from spinning when connections are refused at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  for (auto& w : workers) w.join();
  std::printf("%ld %ld\n", made.load(), failed.load());
  return 0;
}

}  // namespace

int RunRole(int argc, char** argv) {
  // -1 lets main go on as the benchmark, whose own argument is a plain number. Anything starting
  // with "--" ends here, with 2 for an unknown role or a wrong argument count.
  if (argc < 2 || std::strncmp(argv[1], "--", 2) != 0) return -1;
  std::string role = argv[1];
  if (role == "--bulk-server" && argc == 4) return BulkServer(argv[2], argv[3]);
  if (role == "--udp-echo" && argc == 4) return UdpEcho(argv[2], argv[3]);
  if (role == "--game" && argc == 5) return Game(argv[2], argv[3], std::atoi(argv[4]));
  if (role == "--churn" && argc == 6) return Churn(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  std::fprintf(stderr, "unknown role or wrong arguments: %s\n", argv[1]);
  return 2;
}

bool ParseGame(const std::string& line, GameFigures& out) {
  // All five fields must convert, so empty output from a failed game is refused; `out` may be
  // partly filled then. "2000 1998 85.2 140.7 310.0" is accepted and gives lost() as 2.
  return std::sscanf(line.c_str(), "%d %d %lf %lf %lf", &out.sent, &out.received, &out.p50_us, &out.p99_us,
                     &out.max_us) == 5 &&
         out.sent > 0;
}

}  // namespace bench
