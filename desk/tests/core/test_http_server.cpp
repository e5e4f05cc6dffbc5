#include "test_http_server.h"

#include <algorithm>
#include <cstring>

#include "test_sockets.h"

namespace testing_http {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

using namespace net;

bool read_request(Socket fd, Request& req) {
  std::string data;
  char buf[4096];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    long n = recv_some(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  std::string head = data.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers[lower(line.substr(0, colon))] = value;
    }
    pos = end + 2;
  }
  req.body = data.substr(head_end + 4);
  size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
  while (req.body.size() < want) {
    long n = recv_some(fd, buf, sizeof buf);
    if (n <= 0) return false;
    req.body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool send_all(Socket fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    long n = send_some(fd, s.data() + off, s.size() - off);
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

// Sends raw request bytes to 127.0.0.1:port and returns everything that comes back.
std::string exchange(int port, const std::string& request) {
  std::string out;
  Socket fd = connect_loopback(port);
  if (fd == kNoSocket) return out;
  send_all(fd, request);
  char buf[4096];
  long n;
  while ((n = recv_some(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close_socket(fd);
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
  shutdown_both(listen_fd_);
  acceptor_.join();
  close_socket(listen_fd_);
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
    Socket fd = accept_within(listen_fd_, 100);
    if (fd == kNoSocket) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void Server::serve(net::Socket fd) {
  set_recv_timeout(fd, 5);
  Request req;
  if (read_request(fd, req)) {
    {
      std::lock_guard lock(mu_);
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
  shutdown_both(fd);
  close_socket(fd);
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
  close_socket(listen_loopback(port));
  return port;
}

}  // namespace testing_http
