// A small threaded HTTP/1.1 server on 127.0.0.1 for the client's tests (desk core and window): every request
// goes to a handler that picks the answer, a delay, a garbage answer, a silent close, or an answer that arrives
// in pieces with pauses. With `forward_proxy` it acts as a plain HTTP forward proxy instead (absolute-form
// requests are fetched and relayed).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_sockets.h"

namespace testing_http {

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body = "{}";
  int delay_ms = 0;               // wait before answering (cut short when the server stops)
  bool close_silently = false;    // close the connection without any answer
  std::string raw;                // when set, sent as-is instead of a formed answer
  std::vector<std::string> tail;  // sent after the answer, one piece after another, while the peer reads
  int tail_pause_ms = 0;          // before each piece of the tail
};

class Server {
 public:
  using Handler = std::function<Reply(const Request&)>;
  // Listens on `port` (0: an ephemeral one); port() is 0 when the port could not be taken.
  explicit Server(Handler handler, int port = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const;
  // How many requests so far had a target starting with `prefix`.
  int count(const std::string& prefix) const;

  // A forward proxy handler: fetches absolute-form targets over loopback and relays the answer.
  static Reply forward_proxy(const Request& req);

 private:
  void accept_loop();
  void serve(net::Socket fd);
  bool wait_stop(int ms);

  Handler handler_;
  net::Socket listen_fd_ = net::kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// An answer whose body arrives as `first`, then each piece of `rest` after `pause_ms`, under a Content-Length
// announcing all of it: a slow download.
Reply paced(const std::string& first, std::vector<std::string> rest, int pause_ms);

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int unused_port();

}  // namespace testing_http
