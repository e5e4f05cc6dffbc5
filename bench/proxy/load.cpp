// Target server (Asio, four threads) and blocking proxy clients (one thread per concurrent client).
#include "load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <mutex>

namespace bench {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBulkChunk = 64 * 1024;

// Streams a shared buffer to the peer until a write fails.
void pump(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::vector<char>> buf) {
  // The handler's copies of both pointers keep the socket and buffer alive while the write is
  // pending. After an error nothing starts another write, so the last reference goes and the
  // socket closes.
  asio::async_write(*s, asio::buffer(*buf), [s, buf](boost::system::error_code ec, size_t) {
    if (!ec) pump(s, buf);
  });
}

// Waits for the peer to close, then drops the socket.
void drain(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::array<char, 256>> buf) {
  s->async_read_some(asio::buffer(*buf), [s, buf](boost::system::error_code ec, size_t) {
    if (!ec) drain(s, buf);
  });
}

}  // namespace

// The io_context is declared first because the acceptors are built on it and must be destroyed
// before it. Binding to port 0 lets the system pick free ports, which the constructor reads back.
struct TargetServer::Impl {
  asio::io_context io;
  tcp::acceptor bulk{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::acceptor byte{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::acceptor sink{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // One buffer serves every bulk connection; writes only read it, so the four threads share it
  // without a lock.
  std::shared_ptr<std::vector<char>> chunk = std::make_shared<std::vector<char>>(kBulkChunk, 'b');
  std::array<std::thread, 4> threads;

  void acceptBulk() {
    bulk.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      pump(std::make_shared<tcp::socket>(std::move(s)), chunk);
      // Each async_accept takes one connection, so the handler must ask again to keep the listener
      // going.
      acceptBulk();
    });
  }
  void acceptSink() {
    sink.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      // Unlike the bulk chunk, this buffer is written to by reads, so each connection gets its
      // own.
      auto buf = std::make_shared<std::vector<char>>(kBulkChunk);
      discard(std::make_shared<tcp::socket>(std::move(s)), buf);
      acceptSink();
    });
  }
  static void discard(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::vector<char>> buf) {
    s->async_read_some(asio::buffer(*buf), [s, buf](boost::system::error_code ec, size_t) {
      if (!ec) discard(s, buf);
    });
  }
  void acceptByte() {
    byte.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto sp = std::make_shared<tcp::socket>(std::move(s));
      sp->set_option(tcp::no_delay(true));
      // async_write keeps only the address, so the byte has to outlive this handler; a plain local
      // would be gone before the write ends.
      static const char one = 'x';
      asio::async_write(*sp, asio::buffer(&one, 1), [sp](boost::system::error_code wec, size_t) {
        if (!wec) drain(sp, std::make_shared<std::array<char, 256>>());
      });
      acceptByte();
    });
  }
};

// The accepts are queued before the threads start because io.run() returns as soon as it has no
// work. The ports are stored before any caller can ask for them.
TargetServer::TargetServer() : impl_(std::make_unique<Impl>()) {
  impl_->bulk.listen(4096);
  impl_->byte.listen(4096);
  impl_->sink.listen(4096);
  bulkPort_ = impl_->bulk.local_endpoint().port();
  bytePort_ = impl_->byte.local_endpoint().port();
  sinkPort_ = impl_->sink.local_endpoint().port();
  impl_->acceptBulk();
  impl_->acceptByte();
  impl_->acceptSink();
  // Several threads, so that the target is not what limits the proxies at 32 clients.
  for (auto& t : impl_->threads) t = std::thread([this] { impl_->io.run(); });
}

// stop() makes run() return even though bulk streams would go on for as long as their peers read.
// The joins must come before Impl is destroyed, since destroying a joinable std::thread ends the
// process.
TargetServer::~TargetServer() {
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

namespace {

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would kill the benchmark.
bool sendAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Succeeds only with all n bytes: end of stream, an error or the receive time-out gives false,
// even if some bytes have already arrived.
bool recvAll(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect(), because on Linux the send time-out bounds connecting as well.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// SOCKS5: no-auth greeting, then CONNECT to 127.0.0.1:port; the reply for an IPv4 bind is 10 bytes.
bool socksConnect(int fd, uint16_t port) {
  const unsigned char hello[] = {5, 1, 0};
  unsigned char ans[10];
  if (!sendAll(fd, hello, sizeof hello) || !recvAll(fd, ans, 2) || ans[0] != 5 || ans[1] != 0) return false;
  // The port goes out high byte first: 8080 is 0x1F90, sent as 31 and 144.
  const unsigned char req[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xff)};
  if (!sendAll(fd, req, sizeof req) || !recvAll(fd, ans, 4) || ans[1] != 0) return false;
  // What follows the first four bytes is the bound address and a two-byte port: 4 + 2 = 6 for
  // IPv4, 16 + 2 = 18 for IPv6. Any other address type fails the handshake.
  size_t rest = ans[3] == 1 ? 6 : ans[3] == 4 ? 18 : 0;
  if (rest == 0) return false;
  // The reply must be read to its end, or its leftover would be taken for the target's first byte.
  // An 18-byte rest is read as 10 and then 8, over the same array; a 6-byte rest needs one read.
  return recvAll(fd, ans, std::min(rest, sizeof ans)) && (rest <= sizeof ans || recvAll(fd, ans, rest - 10));
}

// HTTP CONNECT: reads the answer head byte by byte so no tunnelled byte is consumed.
bool httpConnect(int fd, uint16_t port) {
  std::string req =
      "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (!sendAll(fd, req.data(), req.size())) return false;
  std::string head;
  char c;
  while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
    if (!recvAll(fd, &c, 1)) return false;
    head.push_back(c);
  }
  // rfind with position 0 can match only at the start, so this is a prefix test on the status
  // line.
  return head.rfind("HTTP/1.1 200", 0) == 0 || head.rfind("HTTP/1.0 200", 0) == 0;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

// With None, proxyPort is ignored and no handshake takes place. The caller owns the returned
// socket and has to close it.
int openTunnel(ProxyKind kind, uint16_t proxyPort, uint16_t targetPort) {
  if (kind == ProxyKind::None) return connectLoopback(targetPort);
  int fd = connectLoopback(proxyPort);
  if (fd < 0) return -1;
  bool ok = kind == ProxyKind::Socks5 ? socksConnect(fd, targetPort) : httpConnect(fd, targetPort);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  // The reply is acknowledged at once, as a real client's next request would do. Otherwise a proxy
  // that leaves Nagle on (microsocks) holds the target's banner until the delayed ACK, 40 ms later.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  return fd;
}

bool readOneByte(int fd) {
  char c;
  return recvAll(fd, &c, 1);
}

// Each thread gathers latencies in its own vector and merges them under the mutex once at the end,
// which keeps locking out of the timed loop.
ConnectStats runConnectLoad(ProxyKind kind, uint16_t proxyPort, uint16_t bytePort, int clients,
                            std::chrono::milliseconds duration, uint64_t maxTotal) {
  std::atomic<uint64_t> total{0}, failures{0};
  std::mutex mu;
  std::vector<double> lat;
  const auto start = Clock::now();
  const auto end = start + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      // Checking and counting are separate steps, so 32 clients can pass maxTotal by up to 31.
      // Failures don't count towards it; only the clock ends a run in which nothing succeeds.
      while (Clock::now() < end && total.load() < maxTotal) {
        auto t0 = Clock::now();
        int fd = openTunnel(kind, proxyPort, bytePort);
        bool ok = fd >= 0 && readOneByte(fd);
        if (fd >= 0) ::close(fd);
        if (!ok) {
          failures++;
          continue;
        }
        // The sample covers connecting, the proxy handshake, the first byte and the close.
        mine.push_back(ms(Clock::now() - t0));
        total++;
      }
      std::lock_guard lk(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  ConnectStats s;
  s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  s.connections = lat.size();
  s.failures = failures;
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    s.p50Ms = lat[lat.size() / 2];
    // With 200 samples this is index 198, and with a single sample index 0.
    s.p99Ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  return s;
}

// The clock starts once the tunnel is open, so the handshake doesn't lower the rate. Limits are
// checked between reads: the last one may pass maxBytes by less than a buffer, or wait out the
// receive time-out.
double runBulk(ProxyKind kind, uint16_t proxyPort, uint16_t bulkPort, std::chrono::milliseconds duration,
               uint64_t maxBytes) {
  int fd = openTunnel(kind, proxyPort, bulkPort);
  if (fd < 0) return 0;
  std::vector<char> buf(256 * 1024);
  uint64_t got = 0;
  const auto start = Clock::now();
  const auto end = start + duration;
  while (got < maxBytes && Clock::now() < end) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return secs > 0 ? static_cast<double>(got) / (1024.0 * 1024.0) / secs : 0;
}

// Bytes count as soon as the local kernel accepts them, so the figure includes data still on its
// way to the sink at the end.
double runBulkUp(ProxyKind kind, uint16_t proxyPort, uint16_t sinkPort, std::chrono::milliseconds duration,
                 uint64_t maxBytes) {
  int fd = openTunnel(kind, proxyPort, sinkPort);
  if (fd < 0) return 0;
  std::vector<char> buf(256 * 1024, 'u');
  uint64_t sent = 0;
  const auto start = Clock::now();
  const auto end = start + duration;
  while (sent < maxBytes && Clock::now() < end) {
    ssize_t w = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<uint64_t>(w);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return secs > 0 ? static_cast<double>(sent) / (1024.0 * 1024.0) / secs : 0;
}

void makeTimeWaitRows(int count) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // bind() asked for port 0; getsockname() then puts the real port into the address that the loop
  // connects to.
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 512) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (l >= 0) ::close(l);
    return;
  }
  for (int i = 0; i < count; ++i) {
    int c = connectLoopback(ntohs(a.sin_port));
    if (c < 0) break;
    // The kernel completes the connection from the listen queue, so one thread can connect first
    // and accept afterwards.
    int s = ::accept(l, nullptr, nullptr);
    ::close(c);  // the client closes first and keeps the TIME_WAIT row
    if (s >= 0) ::close(s);
  }
  ::close(l);
}

std::vector<int> openIdle(ProxyKind kind, uint16_t proxyPort, uint16_t bytePort, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = openTunnel(kind, proxyPort, bytePort);
    if (fd < 0) continue;
    // The target's byte shows that the tunnel reaches all the way through, not just to the proxy.
    // Failures aren't retried, so the result can be shorter than count.
    if (!readOneByte(fd)) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  return fds;
}

// Clearing the list keeps a second call from closing descriptor numbers that may since have been
// reused.
void closeAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

}  // namespace bench
