// UdpBind's sends race its Close: a socket number that Close releases is handed to the next socket the
// process opens, and a send still on its way must not land there. Batches cross loopback whole and in
// order with and without the kernel's segmentation offloads.
#include "wireguard/udp_bind.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "wg_fakes.h"
#include "wireguard/crypto_pool.h"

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

std::vector<uint8_t> Packet(uint32_t n, size_t size) {
  std::vector<uint8_t> p(size, static_cast<uint8_t>(n * 13));
  p[0] = 0x45, p[2] = uint8_t(size >> 8), p[3] = uint8_t(size), p[9] = 6;
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  StoreLe32(p.data() + 20, n);
  return p;
}

// Two devices on real sockets over loopback. Each batch is a run of equal sizes closed by a shorter one
// (what segmentation offload takes as one buffer); every packet arrives once, intact and in order, with
// segmented sends and coalesced receives on or off, and a switched-off offload is really off.
TEST(UdpBind, BatchesArriveWholeAndInOrderWithAndWithoutOffloads) {
  struct Case {
    const char* name;
    udpio::Offloads offloads;
  };
  for (const Case& c : {Case{"plain", {false, false}}, Case{"gso", {true, false}}, Case{"gro", {false, true}},
                        Case{"both", {true, true}}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });
    CryptoPool pool(2);
    UdpBind bind_a(io.get_executor()), bind_b(io.get_executor());
    ASSERT_TRUE(bind_a.Open(0, {}, c.offloads).ok());
    ASSERT_TRUE(bind_b.Open(0, {}, c.offloads).ok());
    EXPECT_TRUE(c.offloads.gso || !bind_a.ActiveOffloads().gso);
    EXPECT_TRUE(c.offloads.gro || !bind_b.ActiveOffloads().gro);
    auto priv_a = GeneratePrivateKey(), priv_b = GeneratePrivateKey();
    DeviceConfig ca{priv_a, 1420, {}, &pool};
    ca.peers.push_back(PeerConfig{PublicKey(priv_b),
                                  {},
                                  {*IpPrefix::Parse("10.0.0.2/32")},
                                  UdpEndpoint(asio::ip::make_address("127.0.0.1"), bind_b.LocalPort()),
                                  std::chrono::seconds(0)});
    DeviceConfig cb{priv_b, 1420, {}, &pool};
    cb.peers.push_back(
        PeerConfig{PublicKey(priv_a), {}, {*IpPrefix::Parse("10.0.0.1/32")}, std::nullopt, std::chrono::seconds(0)});
    SystemClock clock;
    testing::WaitSink sink_a, sink_b;
    auto a = std::make_shared<Device>(ca, bind_a, sink_a, clock);
    auto b = std::make_shared<Device>(cb, bind_b, sink_b, clock);
    bind_a.Run(a);
    bind_b.Run(b);
    std::vector<std::vector<uint8_t>> sent{Packet(0, 100)};
    a->SendPacket(sent[0]);
    ASSERT_TRUE(sink_b.WaitFor(1, std::chrono::seconds(10)));
    for (uint32_t round = 0; round < 3; ++round) {
      std::vector<Bytes> batch;
      size_t first = sent.size();
      for (uint32_t i = 0; i < 60; ++i) sent.push_back(Packet(uint32_t(sent.size()), i == 59 ? 333 : 1200));
      for (size_t i = first; i < sent.size(); ++i) batch.emplace_back(sent[i]);
      a->SendPackets(batch);
    }
    EXPECT_TRUE(sink_b.WaitFor(sent.size(), std::chrono::seconds(10))) << sink_b.Packets().size();
    bind_a.Close();
    bind_b.Close();
    EXPECT_EQ(sink_b.Packets(), sent);
    work.reset();
    for (auto& t : runners) t.join();
  }
}

}  // namespace
}  // namespace corvex::wg
