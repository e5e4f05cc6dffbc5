// Test helpers for the service client: the real zt-devservice started as a child process on an
// ephemeral loopback port, a one-shot raw TCP server for answers no HTTP server would send, and a
// temporary directory. Everything stays on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "service/httpclient.h"

// POSIX leaves this declaration to the program; it is handed to posix_spawn so the child inherits
// the test's environment.
extern char** environ;

namespace zt::testing {

namespace fs = std::filesystem;

// Owns a fresh directory for its lifetime; the destructor deletes it with everything inside.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zt-svc-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer rather than a
    // constant string.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// ZT_DEVSERVICE_BIN wins when set. Otherwise the path is built under ZT_BINARY_DIR, or under the
// current directory: with neither set it is "./tools/devservice/zt-devservice".
inline std::string devserviceBinary() {
  if (const char* bin = std::getenv("ZT_DEVSERVICE_BIN")) return bin;
  const char* dir = std::getenv("ZT_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/tools/devservice/zt-devservice";
}

// A relay public key that decodes to 32 bytes.
inline const char* testRelayKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// A configuration with one user "tok-a" (and "tok-b"), a node, two games and a relay.
inline nlohmann::json baseServiceConfig() {
  // Nested braces become objects when every element is a pair led by a string, and arrays
  // otherwise. The second user has no plan_id and the second game no tier, so entries with missing
  // fields are covered too.
  return {
      {"users", {{{"token", "tok-a"}, {"email", "a@test"}, {"plan_id", 1}}, {{"token", "tok-b"}, {"email", "b@test"}}}},
      {"node", {{"name", "Tokyo-1"}, {"region", "jp"}, {"endpoint", "198.51.100.7:51820"}}},
      {"games",
       {{{"process", "Hearthstone.exe"}, {"tier", "free"}, {"ports", "1119,3724"}},
        {{"process", "Diablo IV.exe"}, {"ports", "tcp:1119"}}}},
      {"promote_ports", {"tcp:9000", "tcp:6667"}},
      {"relay",
       {{"public_key", testRelayKey},
        {"host", "127.0.0.1"},
        {"port", 51820},
        {"address_pool", "10.77.0.0/24"},
        {"keepalive", 10},
        {"mtu", 1420}}},
  };
}

class DevService {
 public:
  // Writes the configuration, starts the child and waits for its port. Failures are recorded with
  // ADD_FAILURE, since a constructor cannot use the ASSERT macros; port() then stays 0.
  explicit DevService(const nlohmann::json& cfg = baseServiceConfig(), std::vector<std::string> extra = {}) {
    { std::ofstream(dir_.path / "cfg.json") << cfg.dump(); }
    // Port 0 lets the system choose, so the number has to come back through this file. The
    // configuration stream above is a temporary, closed and flushed before the child starts.
    const std::string portFile = (dir_.path / "port").string();
    std::vector<std::string> args = {devserviceBinary(), "--config", (dir_.path / "cfg.json").string(), "--port", "0",
                                     "--port-file",      portFile};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of args, so args must not change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << args[0];
      // Keeps the destructor from signalling or waiting for a child that never existed.
      pid_ = 0;
      return;
    }
    // Polls up to 200 times with 50 ms pauses, about 10 seconds in all. A missing or still empty
    // file leaves port_ at 0 and the loop goes on.
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::ifstream in(portFile);
      if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port_ == 0) ADD_FAILURE() << "zt-devservice did not come up (" << args[0] << ")";
  }
  ~DevService() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child and waits until it has exited; dir_ is destroyed only after this body, so
      // the files outlast the process.
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would signal and wait for the same pid a second time.
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  int port() const { return port_; }
  std::string base(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

  httpReply control(const std::string& method, const std::string& path, const nlohmann::json& body = {}) const {
    httpRequest req;
    req.method = method;
    req.url = base() + path;
    // The default `{}` argument is a null value, so a call without a body sends none.
    if (!body.is_null()) req.body = body.dump();
    return httpClient::send(req);
  }
  void fault(const nlohmann::json& f) const {
    auto r = control("POST", "/__fault", f);
    // ASSERT_EQ leaves only this function; the calling test continues with the failure recorded.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  nlohmann::json requests() const { return nlohmann::json::parse(control("GET", "/__requests").body); }
  int count(const std::string& path) const {
    int n = 0;
    // The comparison adds 1 for an exact path match and 0 otherwise.
    for (const auto& r : requests()) n += r["path"] == path;
    return n;
  }

 private:
  TempDir dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// A loopback port with nothing listening on it (bound, then released).
inline int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind picks a free port, which getsockname then reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Accepts one connection, reads what the client sends first, answers `reply` raw and closes.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Listening begins before the constructor returns, so a client may connect at once and wait in
    // the backlog until accept runs.
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serveOnce reads fd_ and reply_.
    thread_ = std::thread([this] { serveOnce(); });
  }
  ~RawServer() {
    // On Linux this wakes an accept that is still blocked, so join returns even when no client
    // ever connected.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serveOnce() {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // A client that connects but sends nothing holds the thread for at most 5 seconds here; the
    // reply is sent anyway.
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    (void)!recv(c, buf, sizeof buf, 0);
    (void)!send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    // Closing ends the stream, which tells the client that no more of the reply will come.
    close(c);
  }
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace zt::testing
