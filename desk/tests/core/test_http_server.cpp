/*
 * Answers test requests over raw loopback sockets: an acceptor thread gives each accepted
 * connection its own worker, which parses one request, records it, asks the handler for a Reply,
 * sends it and closes. Handlers therefore run on worker threads, possibly several at once. The
 * mutex guards the recorded requests and the worker list, while the stop flag and its condition
 * variable cut delays short. Destruction joins the acceptor before the workers, so the worker list
 * no longer grows while it is walked.
 */
#include "test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace testing_http {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Returns false when the peer closes, recv fails or the timeout set in serve() expires before the
// request is complete. One recv may bring part of the head, or the head and some of the body, so
// bytes are collected up to the blank line and split afterwards.
bool read_request(int fd, Request& req) {
  std::string data;
  char buf[4096];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  std::string head = data.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  // For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, so the target is the 2 characters from index 4:
  // "/a".
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // For an empty value find_first_not_of gives npos, and erase(0, npos) clears the string.
      value.erase(0, value.find_first_not_of(' '));
      req.headers[lower(line.substr(0, colon))] = value;
    }
    pos = end + 2;
  }
  req.body = data.substr(head_end + 4);
  // Without a Content-Length nothing more is awaited, and the body is whatever arrived with the
  // head.
  size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
  while (req.body.size() < want) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    req.body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // send may take only part of the data, so the loop continues from `off`. MSG_NOSIGNAL turns a
    // write to a closed peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string format_reply(const Reply& r) {
  return "HTTP/1.1 " + std::to_string(r.status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) +
         "\r\nConnection: close\r\n\r\n" + r.body;
}

// Listens on 127.0.0.1:`port` (0: an ephemeral one) and sets `port` to the port taken, 0 when none was.
int listen_loopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The requested port is already in `addr`; 0 now stands for failure until getsockname reports
  // the real one. The socket is returned either way, for the caller to close.
  port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) return fd;
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Sends raw request bytes to 127.0.0.1:port and returns everything that comes back.
std::string exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    send_all(fd, request);
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace

Server::Server(Handler handler, int port) : handler_(std::move(handler)), port_(port) {
  listen_fd_ = listen_loopback(port_);
  if (port_ == 0) stop_ = true;  // nothing to serve: the acceptor ends at once
  acceptor_ = std::thread([this] { accept_loop(); });
}

Server::~Server() {
  stop_ = true;
  cv_.notify_all();
  // The socket is closed only after the join, so its descriptor number cannot be reused while the
  // acceptor may still poll it.
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  for (auto& w : workers_) w.join();
}

std::vector<Request> Server::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int Server::count(const std::string& prefix) const {
  int n = 0;
  for (const Request& r : requests()) n += r.target.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

bool Server::wait_stop(int ms) {
  std::unique_lock lock(mu_);
  // True means the server is stopping, false that the whole time passed.
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void Server::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit makes the loop check stop_ again even when no client connects.
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void Server::serve(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Request req;
  if (read_request(fd, req)) {
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so silently closed requests are listed too. The lock is
      // released first, which lets a handler call requests() or count().
      requests_.push_back(req);
    }
    Reply reply = handler_(req);
    if (reply.delay_ms > 0) wait_stop(reply.delay_ms);
    if (!reply.close_silently && !stop_ && send_all(fd, reply.raw.empty() ? format_reply(reply) : reply.raw)) {
      for (const std::string& piece : reply.tail) {
        if (reply.tail_pause_ms > 0 && wait_stop(reply.tail_pause_ms)) break;
        if (stop_ || !send_all(fd, piece)) break;
      }
    }
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

Reply Server::forward_proxy(const Request& req) {
  const std::string prefix = "http://127.0.0.1:";
  if (req.target.rfind(prefix, 0) != 0) return Reply{502, "proxy: loopback targets only"};
  size_t slash = req.target.find('/', prefix.size());
  int port = std::stoi(req.target.substr(prefix.size(), slash - prefix.size()));
  std::string path = slash == std::string::npos ? "/" : req.target.substr(slash);
  std::string out =
      exchange(port, req.method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (out.empty()) return Reply{502, "proxy: upstream gave nothing"};
  Reply r;
  r.raw = out;
  return r;
}

Reply paced(const std::string& first, std::vector<std::string> rest, int pause_ms) {
  size_t total = first.size();
  // Summed before `rest` is moved away: "ab" followed by "cd" and "e" announces 5 bytes.
  for (const std::string& piece : rest) total += piece.size();
  Reply r;
  r.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(total) +
          "\r\nConnection: close\r\n\r\n" + first;
  r.tail = std::move(rest);
  r.tail_pause_ms = pause_ms;
  return r;
}

int unused_port() {
  int port = 0;
  int fd = listen_loopback(port);
  close(fd);
  return port;
}

}  // namespace testing_http
