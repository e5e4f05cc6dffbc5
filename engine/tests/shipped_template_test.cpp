// The packaged template (minus its TUN inbound, which needs privileges) carrying real connections
// through its mixed inbound: sniffing first, DNS hijack, the private-range rule, find_process.
#include <arpa/inet.h>
#include <corvex/engine.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "servers.h"

namespace corvex {
namespace {

std::string ShippedDocument(uint16_t mixed_port) {
  std::ifstream in(std::string(CORVEX_SOURCE_DIR) + "/packaging/zt-core-tun.json");
  auto doc = nlohmann::json::parse(in);
  nlohmann::json kept = nlohmann::json::array();
  for (auto& ib : doc["inbounds"]) {
    if (ib["type"] == "tun") continue;
    if (ib["type"] == "mixed") ib["listen_port"] = mixed_port;
    kept.push_back(ib);
  }
  doc["inbounds"] = kept;
  doc["experimental"]["clash_api"]["external_controller"] = fmt::format("127.0.0.1:{}", testing::FreePort());
  doc["log"]["level"] = "error";
  return doc.dump();
}

class ShippedTemplate : public ::testing::Test {
 protected:
  void SetUp() override {
    static Registry reg = DefaultRegistry();
    port_ = testing::FreePort();
    auto o = ParseOptions(reg, ShippedDocument(port_));
    ASSERT_TRUE(o.ok()) << o.error().message;
    auto e = Engine::Create(reg, std::move(o.value()));
    ASSERT_TRUE(e.ok()) << e.error().message;
    engine_ = std::move(e.value());
    ASSERT_TRUE(engine_->Start().ok());
  }
  void TearDown() override {
    if (engine_) engine_->Close();
  }

  // A SOCKS5 tunnel through the engine to 127.0.0.1:target; -1 on failure.
  int Tunnel(uint16_t target) const {
    int fd = Connect(port_);
    const unsigned char hello[] = {5, 1, 0};
    unsigned char ans[10];
    const unsigned char req[] = {
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8), static_cast<unsigned char>(target & 0xff)};
    if (fd < 0 || !SendAll(fd, hello, 3) || !RecvAll(fd, ans, 2) || !SendAll(fd, req, sizeof req) ||
        !RecvAll(fd, ans, 10) || ans[1] != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }

  static int Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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
  static bool SendAll(int fd, const void* p, size_t n) {
    for (auto* c = static_cast<const char*>(p); n > 0;) {
      ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      c += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  static bool RecvAll(int fd, void* p, size_t n) {
    for (auto* c = static_cast<char*>(p); n > 0;) {
      ssize_t r = ::recv(fd, c, n, 0);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  uint16_t port_ = 0;
  std::unique_ptr<Engine> engine_;
};

// A loopback listener serving each accepted connection with `serve` on its own thread.
class Server {
 public:
  explicit Server(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        if (stop_) {
          ::close(c);
          break;
        }
        timeval tv{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        serve_(c);
        ::close(c);
      }
    });
  }
  ~Server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int PipeCount() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string().rfind("pipe:", 0) == 0) ++n;
  }
  return n;
}

// SMTP-like: the server greets first, answers one command, then sends a file. A server-first
// connection is relayed in the kernel (splice, through a pipe) like any other between two kernel
// sockets, and carries every byte in order.
TEST_F(ShippedTemplate, ServerFirstExchangeCompletes) {
  std::string file(1 << 20, '\0');
  std::mt19937 rng(11);
  for (char& c : file) c = static_cast<char>(rng());
  Server smtp([&](int c) {
    const std::string banner = "220 mail.test ready\r\n";
    ::send(c, banner.data(), banner.size(), MSG_NOSIGNAL);
    char cmd[6] = {};
    if (::recv(c, cmd, 5, MSG_WAITALL) == 5 && std::string(cmd) == "HELO\n") {
      ::send(c, "250 ok\r\n", 8, MSG_NOSIGNAL);
      SendAll(c, file.data(), file.size());
    }
  });
  for (int round = 0; round < 3; ++round) {
    int pipes_before = PipeCount();
    int fd = Tunnel(smtp.port());
    ASSERT_GE(fd, 0);
    char banner[21] = {};
    ASSERT_TRUE(RecvAll(fd, banner, 20)) << "no banner through the engine";
    EXPECT_EQ(std::string(banner), "220 mail.test ready\r");
    char rest;
    ASSERT_TRUE(RecvAll(fd, &rest, 1));
    if (round == 0) {  // later rounds overlap the previous relay's clean-up
      EXPECT_GE(PipeCount(), pipes_before + 2) << "the banner did not go through a kernel relay";
    }
    ASSERT_TRUE(SendAll(fd, "HELO\n", 5));
    char reply[9] = {};
    ASSERT_TRUE(RecvAll(fd, reply, 8));
    EXPECT_EQ(std::string(reply), "250 ok\r\n");
    std::string got(file.size(), '\0');
    ASSERT_TRUE(RecvAll(fd, got.data(), got.size()));
    EXPECT_TRUE(got == file) << "the file arrived altered";
    ::close(fd);
  }
}

// A client that keeps silent past the sniff time-out (a game waiting on its own timer) and only then
// speaks: the sniff read is ended, the connection is relayed in the kernel, and its bytes get through.
TEST_F(ShippedTemplate, ClientSilentPastTheSniffTimeOutGetsThrough) {
  Server echo([](int c) {
    char buf[64];
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) SendAll(c, buf, static_cast<size_t>(n));
  });
  int pipes_before = PipeCount();
  int fd = Tunnel(echo.port());
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the template sniffs for 300 ms
  ASSERT_TRUE(SendAll(fd, "late hello", 10));
  char back[11] = {};
  ASSERT_TRUE(RecvAll(fd, back, 10));
  EXPECT_EQ(std::string(back), "late hello");
  EXPECT_GE(PipeCount(), pipes_before + 2) << "not relayed in the kernel";
  ::close(fd);
}

// A client that leaves in the middle of a download (a closed browser tab): the relay writing to it
// fails like any send, and the engine, with the process it runs in, goes on serving.
TEST_F(ShippedTemplate, ClientLeavingMidDownloadLeavesTheEngineServing) {
  Server stream([](int c) {
    timeval tv{10, 0};  // a relay that never lets go must not hang the test
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string chunk(1 << 16, 'd');
    while (SendAll(c, chunk.data(), chunk.size())) {
    }
  });
  for (int round = 0; round < 5; ++round) {
    int fd = Tunnel(stream.port());
    ASSERT_GE(fd, 0);
    std::string got(4 << 20, '\0');
    ASSERT_TRUE(RecvAll(fd, got.data(), got.size()));
    linger reset{1, 0};  // leave with a reset while the relay is writing
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  Server banner([](int c) { ::send(c, "hi", 2, MSG_NOSIGNAL); });
  int fd = Tunnel(banner.port());
  ASSERT_GE(fd, 0);
  char hi[3] = {};
  ASSERT_TRUE(RecvAll(fd, hi, 2));
  EXPECT_EQ(std::string(hi), "hi");
  ::close(fd);
}

// Bytes both ways, the sniffed request first, then a bulk body; the client's half-close reaches the
// server, and the server's reply after it still reaches the client.
TEST_F(ShippedTemplate, RelayCarriesEveryByteAfterSniffingAndHalfClose) {
  std::string body(3 << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : body) c = static_cast<char>(rng());
  const std::string head = "POST /upload HTTP/1.1\r\nHost: files.test\r\n\r\n";
  std::atomic<size_t> server_got{0};
  std::atomic<bool> server_matched{false};
  Server echo([&](int c) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
      SendAll(c, buf, static_cast<size_t>(n));
    }
    server_got = got.size();
    server_matched = got == head + body;
    SendAll(c, "bye", 3);  // after the client's half-close
  });
  int fd = Tunnel(echo.port());
  ASSERT_GE(fd, 0);
  std::string sent = head + body, back;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) back.append(buf, static_cast<size_t>(n));
  });
  ASSERT_TRUE(SendAll(fd, head.data(), head.size()));
  ASSERT_TRUE(SendAll(fd, body.data(), body.size()));
  ::shutdown(fd, SHUT_WR);
  reader.join();
  ::close(fd);
  EXPECT_TRUE(server_matched) << "server got " << server_got << " of " << sent.size();
  ASSERT_EQ(back.size(), sent.size() + 3);
  EXPECT_TRUE(back.compare(0, sent.size(), sent) == 0);
  EXPECT_EQ(back.substr(sent.size()), "bye");
}

}  // namespace
}  // namespace corvex
