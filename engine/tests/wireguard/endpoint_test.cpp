// The wireguard endpoint (Device + UDP socket + lwIP interface) against wireguard-go in the relay's
// namespace: TCP and UDP to the relay's servers through the tunnel, half-close, resets, back-pressure,
// large transfers, restart of either side.
#include "wireguard/endpoint.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "relay_fixture.h"
#include "stream_util.h"

namespace corvex::wg {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using zt::relay::Relay;
using zt::relay::RunCommand;
namespace asio = boost::asio;

// Gives each test its own relay, a fresh key the relay knows, and two threads running `io_`. The
// endpoint is not started here: tests call StartEndpoint themselves, and may do so again after
// closing the first one. Test bodies run on the main thread and block on results that the io
// threads deliver.
class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ZT_REQUIRE_NAMESPACES();
    relay_ = std::make_unique<Relay>("t");
    ASSERT_TRUE(relay_->ok()) << relay_->error();
    key_ = GeneratePrivateKey();
    // The relay has to know our public key and tunnel address before the first handshake, so this
    // comes ahead of any endpoint.
    ASSERT_TRUE(relay_->AddPeer(KeyToBase64(PublicKey(key_)), relay_->DeviceIp()));
    // The threads start before there is any work; `work_` keeps run() from returning at once.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // The endpoint is closed and destroyed while the io threads still run, so handlers it posts on
    // closing can be served. Only then are the guard dropped, the context stopped and the threads
    // joined. After a SetUp that failed early, `ep_` is null and `threads_` empty, and the same
    // steps still hold.
    if (ep_) ep_->Close();
    ep_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  WireGuardEndpointOptions Options(uint16_t listen_port = 0) {
    WireGuardEndpointOptions o;
    o.type = "wireguard";
    o.tag = "wg-ep";
    o.mtu = 1280;
    o.address = {relay_->DeviceIp() + "/32"};
    o.private_key = KeyToBase64(key_);
    o.listen_port = listen_port;
    WireGuardPeerOptions p;
    p.address = relay_->Env("RELAY_HOST");
    p.port = static_cast<uint16_t>(std::stoi(relay_->Env("RELAY_PORT")));
    p.public_key = relay_->Env("RELAY_PUBLIC_KEY");
    // Both default routes, so every destination, IPv4 or IPv6, belongs to this one peer.
    p.allowed_ips = {"0.0.0.0/0", "::/0"};
    p.persistent_keepalive_interval = 25;
    o.peers = {p};
    return o;
  }

  void StartEndpoint(uint16_t listen_port = 0) {
    ep_ = std::make_unique<WireGuardEndpoint>(io_, nullptr, Options(listen_port));
    auto st = ep_->Start();
    ASSERT_TRUE(st.ok()) << st.message();
  }

  Executor Strand() { return asio::make_strand(io_); }

  // A failed dial is recorded as a non-fatal failure and the test goes on, so callers check the
  // stream for null before using it.
  std::unique_ptr<Stream> DialRelay(uint16_t port) {
    auto [ec, s] = Dial(*ep_, Strand(), relay_->TunnelIp(), port);
    EXPECT_FALSE(ec) << ec.message();
    // `s` is a structured binding, which a return does not move from by itself, and a unique_ptr
    // cannot be copied.
    return std::move(s);
  }

  // Returns the whole response, status line and headers included, so `limit` has to cover those as
  // well as the body. "Connection: close" makes the server end the stream after its answer, which
  // is what lets ReadToEnd finish with eof.
  std::string HttpGet(const std::string& path, size_t limit = 1 << 20) {
    auto s = DialRelay(80);
    if (!s) return "";
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";
    EXPECT_FALSE(WriteAll(*s, req.data(), req.size()));
    auto [ec, body] = ReadToEnd(*s, limit);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    return body;
  }

  std::unique_ptr<Relay> relay_;
  Key key_;
  asio::io_context io_;
  // Declared after `io_`, from which it is initialised, and optional so that TearDown can release
  // it before the context goes.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<WireGuardEndpoint> ep_;
};

std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

TEST_F(Endpoint, HttpReachesTheRelayServerThroughTheTunnel) {
  StartEndpoint();
  std::string resp = HttpGet("/generate_204");
  // rfind from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(resp.rfind("HTTP/1.1 204", 0), 0u) << resp;
  EXPECT_NE(HttpGet("/").find("relay test page"), std::string::npos);
  // Two requests over two TCP connections, yet one handshake: both share the same session.
  EXPECT_EQ(ep_->device()->Stats(0).handshakes, 1u);
}

TEST_F(Endpoint, EchoWithHalfCloseReturnsEverythingThenEof) {
  StartEndpoint();
  auto s = DialRelay(7);
  ASSERT_TRUE(s);
  std::string data(300000, '\0');
  // The bytes run 7, 138, 13 and so on, repeating only after 256, so most lost or swapped
  // stretches change the data and not just its length.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  ASSERT_FALSE(WriteAll(*s, data.data(), data.size()));
  // Ends our direction only. The echoed bytes still on their way must all arrive before the eof.
  s->ShutdownWrite();
  auto [ec, back] = ReadToEnd(*s);
  EXPECT_EQ(ec, asio::error::eof);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 300000 raw bytes.
  EXPECT_TRUE(back == data) << back.size();
}

TEST_F(Endpoint, ClosedPortIsRefusedAndUdpEchoes) {
  StartEndpoint();
  auto [ec, s] = Dial(*ep_, Strand(), relay_->TunnelIp(), 9);
  EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
  auto conn = ep_->ListenUdp(Strand());
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  Destination to;
  to.ip = asio::ip::make_address(relay_->TunnelIp());
  to.port = 7;
  // Carries the result from the io thread to this one. The buffers `buf` and `msg` are only
  // referred to by the operations, so they live in the test's scope.
  std::promise<std::string> got;
  std::array<char, 1500> buf;
  (*conn)->AsyncReceiveFrom(asio::buffer(buf), [&](error_code e, size_t n, const Destination& from) {
    got.set_value(e ? e.message() : std::string(buf.data(), n) + "@" + from.ip->to_string());
  });
  std::string msg = "ping over the tunnel";
  (*conn)->AsyncSendTo(asio::buffer(msg), to, [](error_code, size_t) {});
  auto fut = got.get_future();
  // Bounds the wait, since a lost datagram would leave the receive pending.
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), msg + "@" + relay_->TunnelIp());
  (*conn)->Close();
}

TEST_F(Endpoint, LargeDownloadAndUploadKeepTheirChecksums) {
  StartEndpoint();
  // 32 MiB, or 33554432 bytes; the 4096 added to the limit below leave room for the response
  // headers.
  const size_t size = 32 << 20;
  std::string resp = HttpGet("/large?bytes=" + std::to_string(size), size + 4096);
  auto body_at = resp.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  std::string body = resp.substr(body_at + 4);
  ASSERT_EQ(body.size(), size);
  // The relay's script computes the expected digest on its own from the size. Its output ends in a
  // newline, hence the one appended in the comparison.
  std::string expected = RunCommand("/usr/bin/python3 " + std::string(CORVEX_SOURCE_DIR) +
                                    "/tools/relay/servers.py digest " + std::to_string(size))
                             .output;
  EXPECT_EQ(Sha256Hex(body) + "\n", expected);

  auto s = DialRelay(80);
  ASSERT_TRUE(s);
  std::string head =
      "POST /upload HTTP/1.1\r\nHost: relay\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  ASSERT_FALSE(WriteAll(*s, head.data(), head.size()));
  // Sends 1 MiB at a time, each write finishing before the next begins; 32 MiB makes 32 writes.
  for (size_t off = 0; off < body.size(); off += 1 << 20) {
    ASSERT_FALSE(WriteAll(*s, body.data() + off, std::min<size_t>(1 << 20, body.size() - off)));
  }
  auto [ec, answer] = ReadToEnd(*s);
  // The server answers with the byte count and the digest of what it received, so a short or
  // damaged upload does not match.
  EXPECT_NE(answer.find(std::to_string(size) + " " + Sha256Hex(body)), std::string::npos) << answer;
}

TEST_F(Endpoint, SlowReaderStallsTheWriterInsteadOfBuffering) {
  StartEndpoint();
  auto s = DialRelay(7);
  ASSERT_TRUE(s);
  std::string chunk(64 << 10, 'x');
  size_t written = 0;
  bool stalled = false;
  // Never read: the echo's answers fill our receive window, the echo stops reading, our writes stall.
  while (written < (256u << 20)) {
    std::promise<error_code> done;
    s->AsyncWrite(asio::buffer(chunk), [&](error_code ec, size_t) { done.set_value(ec); });
    auto fut = done.get_future();
    // A write that has not completed within 3 s counts as stalled.
    if (fut.wait_for(3s) != std::future_status::ready) {
      stalled = true;
      s->Close();  // aborts the pending write; its handler runs before `done` goes away
      fut.wait();
      break;
    }
    ASSERT_FALSE(fut.get());
    written += chunk.size();
  }
  EXPECT_TRUE(stalled);
  // 64 MiB is 1024 chunks of 64 KiB. The loop itself would go on to 256 MiB, so a writer that is
  // never held back fails both checks.
  EXPECT_LT(written, 64u << 20);
}

TEST_F(Endpoint, CloseReleasesEverythingAndARestartWorksAtOnce) {
  StartEndpoint();
  // Read while the endpoint is open, to bind the very same port again below.
  uint16_t port = ep_->LocalPort();
  auto open = DialRelay(7);
  ASSERT_TRUE(open);
  ep_->Close();
  std::array<char, 16> buf;
  // A stream left open must report an error once its endpoint is closed, and not leave the read
  // waiting.
  auto [ec, n] = ReadSome(*open, buf.data(), buf.size());
  EXPECT_TRUE(ec) << n;
  auto [dial_ec, none] = Dial(*ep_, Strand(), relay_->TunnelIp(), 80);
  EXPECT_EQ(dial_ec, asio::error::operation_aborted);
  // The stream goes before the endpoint it was dialled through.
  open.reset();
  ep_.reset();
  StartEndpoint(port);  // the same UDP port is free again
  EXPECT_EQ(HttpGet("/generate_204").rfind("HTTP/1.1 204", 0), 0u);
}

TEST_F(Endpoint, RecoversAfterTheRelayRestartsWithTheSameKey) {
  StartEndpoint();
  ASSERT_EQ(HttpGet("/generate_204").rfind("HTTP/1.1 204", 0), 0u);
  ASSERT_TRUE(relay_->Run("restart"));
  // The relay forgot the session; our side notices the silence and handshakes again.
  bool ok = false;
  // Dials again and again until one echo succeeds or 60 s have passed. The deadline is checked
  // between attempts, so the last one may run beyond it.
  for (auto until = std::chrono::steady_clock::now() + 60s; !ok && std::chrono::steady_clock::now() < until;) {
    auto [ec, s] = Dial(*ep_, Strand(), relay_->TunnelIp(), 7);
    if (ec) continue;
    std::string msg = "again";
    // The result is not looked at: a failed write shows up as a missing echo in the read that
    // follows.
    WriteAll(*s, msg.data(), msg.size());
    std::array<char, 16> buf;
    auto [rec, n] = ReadSome(*s, buf.data(), buf.size());
    ok = !rec && std::string(buf.data(), n) == msg;
  }
  auto st = ep_->device()->Stats(0);
  auto drops = ep_->device()->Drops();
  EXPECT_TRUE(ok) << "handshakes " << st.handshakes << " initiations " << st.initiations_sent << " unknown_index "
                  << drops.unknown_index << " bad_mac " << drops.bad_mac << "\n"
                  << relay_->Wg("show all");
  // One handshake from before the restart and at least one after it.
  EXPECT_GE(st.handshakes, 2u);
}

// The Internet checksum: adds big-endian 16-bit words, an odd last byte counting as the high half,
// folds the carries back in and inverts. For ff ff 00 02 the sum 0x10001 folds to 0x0002 and
// yields 0xfffd. `sum` takes words added beforehand, such as the UDP pseudo-header.
uint16_t Checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 UDP packet with both checksums complete, as the TUN inbound hands them over.
std::vector<uint8_t> UdpPacket(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint16_t sport, uint16_t dport,
                               const std::string& payload) {
  // 20 bytes of IPv4 header without options and 8 of UDP header.
  size_t total = 28 + payload.size();
  std::vector<uint8_t> p(total, 0);
  p[0] = 0x45, p[2] = uint8_t(total >> 8), p[3] = uint8_t(total), p[8] = 64, p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // Computed while bytes 10 and 11 are still zero, as the checksum covers its own field as zero.
  // The UDP checksum below relies on the same order.
  uint16_t c = Checksum(p.data(), 20);
  p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
  size_t udp = total - 20;
  p[20] = uint8_t(sport >> 8), p[21] = uint8_t(sport), p[22] = uint8_t(dport >> 8), p[23] = uint8_t(dport);
  p[24] = uint8_t(udp >> 8), p[25] = uint8_t(udp);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  // The pseudo-header sum: protocol 17, the UDP length and, from the loop, both addresses at bytes
  // 12 to 19.
  uint32_t pseudo = 17 + uint32_t(udp);
  for (int i = 12; i < 20; i += 2) pseudo += uint32_t(p[i] << 8 | p[i + 1]);
  c = Checksum(p.data() + 20, udp, pseudo);
  // A zero in this field means "no checksum" in UDP over IPv4, so a computed zero is sent as
  // 0xffff, its equal in one's complement.
  if (c == 0) c = 0xffff;
  p[26] = uint8_t(c >> 8), p[27] = uint8_t(c);
  return p;
}

std::array<uint8_t, 4> V4(const std::string& ip) { return asio::ip::make_address_v4(ip).to_bytes(); }

// Collects what the tap takes (UDP to our hand-made flows' ports) and counts what it declines.
struct TapRecord {
  // Guards the two fields below, which the tap changes on whatever thread calls it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> taken;
  int declined = 0;

  PacketTunnel::Tap Tap() {
    return [this](std::span<uint8_t> p) {
      std::lock_guard lock(mu);
      // The length check comes first so the header bytes can be read. Bytes 22 and 23 are the
      // destination port when the IPv4 header has no options; answers to ports 40000 and 40001
      // qualify.
      bool ours = p.size() >= 28 && p[9] == 17 && (p[22] << 8 | p[23]) >= 40000;
      if (!ours) {
        declined++;
        return false;
      }
      // Copies the bytes, since the span only borrows them for the call.
      taken.emplace_back(p.begin(), p.end());
      cv.notify_all();
      return true;
    };
  }
  // Returns false if fewer than `n` packets were taken within 10 s.
  bool WaitTaken(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return taken.size() >= n; });
  }
};

// Packets built by hand go into the tunnel through the packet path (urgent and bulk alike) and the
// relay's UDP echo answers come back through the tap, ahead of lwIP; lwIP still gets what the tap
// declines, so the endpoint's own TCP keeps working with the tap in place.
TEST_F(Endpoint, PacketPathEchoesThroughTheTapAndLwipGetsWhatItDeclines) {
  StartEndpoint();
  PacketTunnel* tunnel = ep_->Packets();
  ASSERT_NE(tunnel, nullptr);
  ASSERT_TRUE(tunnel->Address4());
  EXPECT_EQ(*tunnel->Address4(), V4(relay_->DeviceIp()));
  EXPECT_EQ(tunnel->PacketMtu(), 1280);
  TapRecord record;
  tunnel->SetTap(record.Tap());
  constexpr int kEach = 20;
  std::map<std::string, int> want;
  for (int i = 0; i < kEach; ++i) {
    std::string small = fmt::format("urgent {}", i), big = fmt::format("bulk {} ", i) + std::string(1000, 'b');
    tunnel->SendPacket(UdpPacket(V4(relay_->DeviceIp()), V4(relay_->TunnelIp()), 40000, 7, small), true);
    tunnel->SendPacket(UdpPacket(V4(relay_->DeviceIp()), V4(relay_->TunnelIp()), 40001, 7, big), false);
    want[small]++, want[big]++;
  }
  ASSERT_TRUE(record.WaitTaken(2 * kEach)) << record.taken.size();
  std::map<std::string, int> got;
  auto relay_ip = V4(relay_->TunnelIp());
  {
    std::lock_guard lock(record.mu);
    for (const auto& p : record.taken) {
      EXPECT_TRUE(std::equal(relay_ip.begin(), relay_ip.end(), p.begin() + 12));
      EXPECT_EQ(p[20] << 8 | p[21], 7);
      got[std::string(p.begin() + 28, p.end())]++;
    }
  }
  // Compares how often each payload came back, not the order, as urgent and bulk packets may
  // overtake each other. Any loss, duplicate or change among the taken packets shows.
  EXPECT_EQ(got, want);
  EXPECT_NE(HttpGet("/").find("relay test page"), std::string::npos);
  tunnel->SetTap(nullptr);  // the record goes with this scope; late packets of the download may still come
  // Read without the lock: the tap is gone and none of its calls is still running.
  EXPECT_GT(record.declined, 0);
}

// SetTap returns only once no call of the old tap runs: taps replaced over and over during a download
// are never called after their replacement returned, and the download arrives whole.
TEST_F(Endpoint, ReplacedTapIsNeverCalledAfterSetTapReturns) {
  StartEndpoint();
  // `late` counts calls to a tap already retired; `calls` shows that taps ran at all, without
  // which zero late calls would prove nothing.
  std::atomic<int> late{0}, calls{0};
  std::atomic<bool> done{false};
  std::string body;
  std::thread download([&] {
    body = HttpGet("/large?bytes=4000000", 8 << 20);
    done = true;
  });
  std::shared_ptr<std::atomic<bool>> alive;
  for (int i = 0; i < 100000 && !done; ++i) {
    auto mine = std::make_shared<std::atomic<bool>>(true);
    // The tap holds its own share of the flag, so even a late call reads a live object and is
    // counted. Returning false leaves every packet to lwIP, which the download needs.
    ep_->Packets()->SetTap([mine, &late, &calls](std::span<uint8_t>) {
      calls++;
      if (!*mine) late++;
      return false;
    });
    // The old flag falls only after SetTap has returned. Clearing it earlier would count calls
    // that are still allowed.
    if (alive) *alive = false;
    alive = mine;
  }
  // `body` is written by the download thread without a lock, so it is read only after the join.
  download.join();
  ep_->Packets()->SetTap(nullptr);
  if (alive) *alive = false;
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(late.load(), 0);
  EXPECT_NE(body.find("\r\n\r\n"), std::string::npos);
  // The response holds its headers too, so a whole download is longer than the 4000000 bytes asked
  // for.
  EXPECT_GT(body.size(), 4000000u);
}

}  // namespace
}  // namespace corvex::wg
