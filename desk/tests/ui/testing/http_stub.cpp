/*
 * Answers HTTP requests on loopback sockets with scripted replies, using one thread to accept and
 * one more for each connection. A worker parses a single request, records it, asks the handler and
 * writes the reply part by part before closing. The request list and the worker list share one
 * mutex, while an atomic stop flag ends the accept loop and cuts pauses short. Shutdown joins the
 * acceptor before the workers, so no worker can be added while they are being joined.
 */
#include "http_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>

namespace uitest {

namespace {

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer show up
// as false here instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads one request (headers and a Content-Length body); false when the peer went away.
bool read_request(int fd, StubRequest& req) {
  std::string buf;
  char chunk[4096];
  size_t head_end = std::string::npos;
  // The search covers the whole buffer after each read, so a blank line split across two reads is
  // still found.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0 || buf.size() > (1 << 20)) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::istringstream head(buf.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  // "GET /a?b=1 HTTP/1.1" gives method "GET" and path "/a?b=1"; the version is ignored.
  first >> req.method >> req.path;
  size_t length = 0;
  while (std::getline(head, line)) {
    // Header names are case-insensitive, so the line is lowered before the compare. The name with
    // its colon is 15 characters, and stoul skips the space after it and stops at the trailing
    // carriage return.
    for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
  }
  // The read that completed the headers may already hold the start of the body. With length 10 and
  // 4 bytes here, the loop below fetches the other 6.
  req.body = buf.substr(head_end + 4);
  while (req.body.size() < length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    req.body.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

HttpStub::HttpStub(Handler handler, int port) : handler_(std::move(handler)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Lets a fixed port be bound again while closed connections of an earlier stub still linger on
  // it.
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // port_ stays 0 unless both calls succeed. For port 0 the system picks one, so the real number
  // is read back from the socket.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0) {
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Started last because the thread uses fd_ and port_. After a failed bind the loop ends at once,
  // but the thread can still be joined.
  acceptor_ = std::thread([this] {
    while (!stop_ && port_ != 0) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit bounds how long the destructor waits for the loop to see stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  });
}

HttpStub::~HttpStub() {
  stop_ = true;
  acceptor_.join();
  ::close(fd_);
  // Workers lock mu_ to record their request, so joining them while holding it could deadlock. The
  // list is moved out first.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

// Sleeps in 10 ms slices so that shutdown need not sit out a long pause; false means the stub is
// stopping.
bool HttpStub::pause(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (stop_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void HttpStub::serve(int fd) {
  StubRequest req;
  if (read_request(fd, req)) {
    {
      // Recorded before the handler runs, so a handler that counts requests sees its own. The lock
      // is released by then, which lets it call requests() or count().
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    const StubReply reply = handler_(req);
    long long total = 0;
    for (const auto& p : reply.parts) total += static_cast<long long>(p.size());
    std::ostringstream head;
    // Parts of 2 and 3 bytes announce 5. A content_length of 10 would announce 10 and close after
    // 5, which the client sees as a cut-off body.
    head << "HTTP/1.1 " << reply.status << " X\r\nContent-Type: " << reply.content_type
         << "\r\nContent-Length: " << (reply.content_length >= 0 ? reply.content_length : total)
         << "\r\nConnection: close\r\n\r\n";
    bool ok = send_all(fd, head.str());
    for (size_t i = 0; ok && i < reply.parts.size(); ++i) {
      if (i > 0 && reply.pause_ms > 0 && !pause(reply.pause_ms)) break;
      ok = send_all(fd, reply.parts[i]);
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// A prefix match on the path with its query: "/api/me" also counts "/api/me?x=1" and "/api/menu".
int HttpStub::count(const std::string& prefix) const {
  int n = 0;
  for (const auto& r : requests()) n += r.path.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

}  // namespace uitest
