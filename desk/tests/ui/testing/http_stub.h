// A small threaded HTTP/1.1 stub on 127.0.0.1 (ephemeral port) for the window tests: every request goes to a
// handler whose answer may arrive in pieces with pauses, so slow and short bodies can be played.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace uitest {

struct StubRequest {
  std::string method;
  std::string path;  // with query
  std::string body;
};

struct StubReply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::string> parts{"{}"};  // sent one after another
  int pause_ms = 0;                      // before each part after the first
  long long content_length = -1;         // -1: the sum of the parts
};

class HttpStub {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;
  // Listens on `port` (0: an ephemeral one); port() is 0 when the port could not be taken.
  explicit HttpStub(Handler handler, int port = 0);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<StubRequest> requests() const;
  int count(const std::string& path_prefix) const;

 private:
  void serve(int fd);
  bool pause(int ms);

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<StubRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace uitest
