// UdpBind's sends race its Close: a socket number that Close releases is handed to the next socket the
// process opens, and a send still on its way must not land there.
#include "wireguard/udp_bind.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace corvex::wg {
namespace {

namespace asio = boost::asio;

// Sends run flat out on two threads while Close runs and a fresh, never used UDP socket is opened at
// once (it gets the number Close released). A datagram sent through that number would bind the fresh
// socket to a port; a socket nobody sent on has none. Bounded by its round count.
TEST(UdpBind, NoSendLandsOnASocketThatReusesAClosedNumber) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&addr), &len);
  UdpEndpoint to(asio::ip::make_address("127.0.0.1"), ntohs(addr.sin_port));
  std::vector<uint8_t> payload(16, 0x42);

  int strays = 0;
  for (int round = 0; round < 300 && strays == 0; ++round) {
    UdpBind bind(io.get_executor());
    ASSERT_TRUE(bind.Open(0).ok());
    std::atomic<bool> stop{false};
    auto sender = [&] {
      while (!stop) bind.Send(to, Bytes(payload.data(), payload.size()));
    };
    std::thread a(sender), b(sender);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    bind.Close();
    int fresh = ::socket(AF_INET6, SOCK_DGRAM, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    stop = true;
    a.join();
    b.join();
    sockaddr_in6 mine{};
    socklen_t mlen = sizeof mine;
    ::getsockname(fresh, reinterpret_cast<sockaddr*>(&mine), &mlen);
    if (mine.sin6_port != 0) ++strays;
    ::close(fresh);
  }
  EXPECT_EQ(strays, 0) << "a send went out through a socket that only reused a closed number";
  ::close(sink);
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace corvex::wg
