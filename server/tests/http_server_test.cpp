// The control API's connection slots under another account's flood, over real sockets, with the
// caller lookup faked: a refused request ends its connection, and idle connections of strangers never
// take the slots the user's own client needs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>
#include <vector>

#include "api/api.h"
#include "engine_doc.h"
#include "platform/peer.h"
#include "settings.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ControlSlots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zt::settings().simulateMode = true;
    zt::peerLookupSlot() = [](const zt::TcpEnds&) {
      if (stranger.load()) return zt::PeerLookup{zt::PeerAccount{.name = "uid 1001 (mallory)"}, ""};
      return zt::PeerLookup{zt::PeerAccount{.name = "uid 1000 (alice)", .self = true}, ""};
    };
    port = zt::testing::freeLoopbackPort();
    std::thread([] { zt::serveControlAPI("127.0.0.1:" + std::to_string(port)); }).detach();
    for (int i = 0; i < 100 && !zt::testing::listening(port); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  tcp::socket connect() {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    return s;
  }

  // Sends one keep-alive request and reads until the server closes; the whole answer.
  static std::string exchangeUntilClosed(tcp::socket& s, const std::string& method, const std::string& path) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    EXPECT_EQ(ec, asio::error::eof);
    return out;
  }

  // The user's own client asks for the status: the whole answer.
  std::string ownStatus() {
    stranger = false;
    tcp::socket own = connect();
    std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(own, asio::buffer(req));
    std::string out;
    boost::system::error_code ec;
    asio::read(own, asio::dynamic_buffer(out), ec);
    return out;
  }

  static inline std::atomic<bool> stranger{true};
  static inline std::uint16_t port = 0;
  asio::io_context io;
};

TEST_F(ControlSlots, RefusedRequestsEndTheirConnections) {
  stranger = true;
  // More keep-alive connections than there are slots: each is refused and closed, none is left waiting.
  for (int i = 0; i < 80; i++) {
    tcp::socket s = connect();
    std::string answer = exchangeUntilClosed(s, "POST", "/api/stop");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  }
  std::string out = ownStatus();
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << out;
  EXPECT_NE(out.find("\"mode\""), std::string::npos) << out;
}

// A stranger's idle connections beyond its share are closed at once, long before any header time-out,
// and the user's own client is served beside the rest.
TEST_F(ControlSlots, IdleStrangersHoldOnlyTheirShare) {
  stranger = true;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 64; i++) idle.push_back(connect());
  std::vector<pollfd> fds;
  for (auto& s : idle) fds.push_back({s.native_handle(), POLLIN, 0});
  int closed = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);  // header time-out: 5 s
  while (closed < 64 - 8 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (auto& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      p.fd = -1;  // read to its end: nothing is ever sent to a silent caller
      closed++;
    }
  }
  EXPECT_EQ(closed, 64 - 8);
  EXPECT_TRUE(ownStatus().starts_with("HTTP/1.1 200"));
}

}  // namespace
