/*
 * Gives the loop tests control over time, the log and an HTTP peer. The two clocks replace real
 * waiting, and the log helpers read back what a loop wrote. The server answers connections one at
 * a time on its own thread, which starts once the port is known and ends when the destructor shuts
 * the listening socket.
 */
#include "testing/loop_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "log.h"
#include "settings.h"

namespace zt::testing {

bool FakeLoopClock::waitUntil(stopSignal& sig, HealthClock::time_point deadline) {
  // Recorded before the signal is checked, so a wait on a closed signal is listed and counted too.
  waits.push_back(deadline);
  if (sig.closed()) return true;
  // Time never runs backwards: a deadline already past leaves it unchanged.
  if (deadline > t) t = deadline;
  // With stopAfter 3, waits one and two return false and the third returns true.
  return static_cast<int>(waits.size()) >= stopAfter;
}

bool WakeOnlyClock::waitUntil(stopSignal& sig, HealthClock::time_point) {
  return sig.waitUntil(HealthClock::now() + std::chrono::hours(24));
}

WakeOnlyClock& wakeOnlyClock() {
  static WakeOnlyClock c;
  return c;
}

bool eventually(const std::function<bool()>& done) {
  const auto bound = HealthClock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (HealthClock::now() > bound) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void captureLog() {
  static bool done = [] {
    char tmpl[] = "/tmp/zt-loop-log-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    settings().runDir = dir ? dir : "/tmp";
    logInit();
    return true;
  }();
  (void)done;
}

int loggedCount(const std::string& text) {
  int n = 0;
  for (const auto& l : logLines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

StatusServer::StatusServer(int status, std::string body) : status_(status), body_(std::move(body)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 8);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  // The bind asked for port 0, so the number the kernel chose has to be read back.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

StatusServer::~StatusServer() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // serve() uses the members, so they must outlive the thread.
  thread_.join();
}

std::string StatusServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string StatusServer::lastTarget() const {
  std::lock_guard lk(mu_);
  return last_;
}

void StatusServer::serve() {
  for (;;) {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // A client that connects but sends nothing holds up the only thread for at most five seconds.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n > 0) {
      std::string req(buf, static_cast<std::size_t>(n));
      auto sp1 = req.find(' ');
      auto sp2 = req.find(' ', sp1 + 1);
      std::lock_guard lk(mu_);
      if (sp1 != std::string::npos && sp2 != std::string::npos) last_ = req.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    // Counted before the reply goes out, so a client holding its answer already sees the new
    // count.
    ++hits_;
    std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                        " X\r\nContent-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                        body_;
    (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

}  // namespace zt::testing
