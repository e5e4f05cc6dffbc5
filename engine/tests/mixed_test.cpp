// The mixed inbound end to end: real curl and python3 clients, a real HTTP server, UDP echo and DNS
// server on loopback, the engine in between.
#include <corvex/engine.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "servers.h"

namespace corvex {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using testing::FreePort;
using testing::RunCommand;

// Parses, creates and starts in turn. A step that fails records a test failure with its message
// and yields null, because gtest's ASSERT macros cannot be used in a function that returns a
// value. Callers therefore check the pointer with ASSERT_TRUE before they use it.
std::unique_ptr<Engine> StartEngine(const std::string& doc) {
  // Static, so the one registry outlives every engine handed out from here, whatever an engine
  // keeps of it.
  static Registry reg = DefaultRegistry();
  auto o = ParseOptions(reg, doc);
  EXPECT_TRUE(o.ok()) << o.error().message;
  if (!o) return nullptr;
  auto e = Engine::Create(reg, std::move(o.value()));
  EXPECT_TRUE(e.ok()) << e.error().message;
  if (!e) return nullptr;
  auto st = e.value()->Start();
  EXPECT_TRUE(st.ok()) << st.message();
  if (!st) return nullptr;
  // value() names the pointer inside a local result, and a unique_ptr cannot be copied, so it has
  // to be moved out explicitly.
  return std::move(e.value());
}

// Each test calls Start itself, since some need a DNS server's port in the document first. Members
// are destroyed in reverse order, so engine_ goes before the HTTP server it forwards to; keep
// engine_ declared last.
class MixedInbound : public ::testing::Test {
 protected:
  // `extra` is JSON text for further top-level sections of the document, without outer braces. The
  // ASSERT leaves only this helper, not the test that called it. A second call picks a new port.
  void Start(const std::string& extra = "") {
    port_ = FreePort();
    engine_ = StartEngine(testing::MixedDocument(port_, extra));
    ASSERT_TRUE(engine_);
  }
  std::string Proxy() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string Url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", http_.port(), path); }

  testing::HttpServer http_;
  uint16_t port_ = 0;
  std::unique_ptr<Engine> engine_;
};

// Two URLs in one curl run print their bodies back to back, hence the expected text without a
// separator. The server's count shows that both requests reached it.
TEST_F(MixedInbound, HttpProxyKeepsAliveAndForwardsBodies) {
  Start();
  auto r = RunCommand(fmt::format("curl -s --max-time 10 -x http://{} {} {}", Proxy(), Url("/a"), Url("/b")));
  EXPECT_EQ(r.output, "hello from /ahello from /b");
  EXPECT_EQ(http_.requests(), 2);
  auto post = RunCommand(fmt::format("curl -s --max-time 10 -x http://{} -d 'k=v' {}", Proxy(), Url("/p")));
  EXPECT_EQ(post.output, "posted 3 bytes: k=v");
  auto chunked =
      RunCommand(fmt::format("printf 'abcdef' | curl -s --max-time 10 -x http://{} "
                             "-H 'Transfer-Encoding: chunked' --data-binary @- {}",
                             Proxy(), Url("/c")));
  // The server reports the body as it came over the wire, so the chunk framing must arrive intact:
  // "6\r\n" is 3 bytes, "abcdef\r\n" 8, "0\r\n" 3 and the last "\r\n" 2, 16 in all.
  EXPECT_EQ(chunked.output, "posted 16 bytes: 6\r\nabcdef\r\n0\r\n\r\n");
}

TEST_F(MixedInbound, HttpConnectAndSocks5Tunnel) {
  Start();
  // -p makes curl open a CONNECT tunnel even for a plain http URL; without it this would be a
  // forwarded request like those of the test above.
  auto connect = RunCommand(fmt::format("curl -s --max-time 10 -p -x http://{} {}", Proxy(), Url("/tunnel")));
  EXPECT_EQ(connect.output, "hello from /tunnel");
  auto socks = RunCommand(fmt::format("curl -s --max-time 10 --socks5 {} {}", Proxy(), Url("/socks")));
  EXPECT_EQ(socks.output, "hello from /socks");
  // -g turns off curl's URL globbing, which would otherwise take the brackets of [::1] for a
  // pattern.
  auto v6 = RunCommand(fmt::format("curl -s --max-time 10 --socks5 {} -g http://[::1]:{}/", Proxy(), http_.port()));
  // The test HTTP server listens on IPv4 only: an IPv6 destination must fail cleanly, not hang.
  EXPECT_NE(v6.output, "hello from /");
}

TEST_F(MixedInbound, DomainsResolveThroughTheDnsSection) {
  testing::DnsServer dns(std::map<std::string, std::string>{{"web.test", "127.0.0.1"}});
  for (const char* type : {"udp", "tcp"}) {
    // The doubled braces are fmt's escape for literal ones; only the single {} pairs take the type
    // and the port.
    Start(fmt::format(R"("dns":{{"servers":[{{"type":"{}","tag":"d","server":"127.0.0.1","server_port":{}}}]}})", type,
                      dns.port()));
    // The DNS server lives across both rounds and its count keeps growing, so each round compares
    // with its own starting value. Asking for more, not for an exact number, leaves open whether
    // the second request is looked up again.
    int before = dns.queries();
    auto r = RunCommand(
        fmt::format("curl -s --max-time 10 --socks5-hostname {} http://web.test:{}/dns", Proxy(), http_.port()));
    EXPECT_EQ(r.output, "hello from /dns") << type;
    auto h = RunCommand(fmt::format("curl -s --max-time 10 -x http://{} http://web.test:{}/h", Proxy(), http_.port()));
    EXPECT_EQ(h.output, "hello from /h") << type;
    EXPECT_GT(dns.queries(), before) << type;
    // nx.test is not in the DNS server's map. The body is thrown away and -w prints the status
    // alone, so the output is exactly the code the proxy answered with.
    auto missing = RunCommand(
        fmt::format("curl -s --max-time 10 -x http://{} -o /dev/null -w '%{{http_code}}' http://nx.test/", Proxy()));
    EXPECT_EQ(missing.output, "502") << type;
    // Ends this round's engine before the next one starts, and in the last round before the local
    // `dns` is destroyed, which happens ahead of the fixture's members.
    engine_.reset();
  }
}

// Minimal SOCKS5 client for UDP: greeting, UDP ASSOCIATE, returns the relay endpoint.
udp::endpoint Associate(tcp::socket& control, uint16_t proxy_port) {
  // The caller owns the control connection and must keep it open while it uses the relay: in
  // SOCKS5 a UDP association ends with the TCP connection that asked for it.
  control.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port));
  // Version 5, one method offered, method 0 (no authentication).
  uint8_t greet[] = {5, 1, 0};
  asio::write(control, asio::buffer(greet));
  // The two-byte method choice must be taken off the stream before the next reply, or rep would
  // start two bytes early.
  uint8_t method[2];
  asio::read(control, asio::buffer(method));
  uint8_t req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  asio::write(control, asio::buffer(req));
  // Ten bytes fit a reply with an IPv4 address: 4 of header, 4 of address, 2 of port. The read
  // waits for all ten.
  uint8_t rep[10];
  asio::read(control, asio::buffer(rep));
  EXPECT_EQ(rep[1], 0);
  asio::ip::address_v4::bytes_type ip{rep[4], rep[5], rep[6], rep[7]};
  // The port is in network byte order: bytes 0x1F 0x90 give 31 * 256 + 144 = 8080.
  return udp::endpoint(asio::ip::address_v4(ip), static_cast<uint16_t>((rep[8] << 8) | rep[9]));
}

std::string UdpRoundTrip(udp::socket& s, const udp::endpoint& relay, uint16_t dest_port, const std::string& payload) {
  std::vector<uint8_t> pkt = {
      0, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(dest_port >> 8), static_cast<uint8_t>(dest_port)};
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  s.send_to(asio::buffer(pkt), relay);
  std::array<char, 2048> buf;
  udp::endpoint from;
  size_t n = s.receive_from(asio::buffer(buf), from);
  // A reply carries the same kind of header, 10 bytes with an IPv4 address, and the payload
  // follows it. Anything shorter holds no payload, and the check keeps n - 10 from wrapping
  // around.
  if (n < 10) return "";
  return std::string(buf.data() + 10, n - 10);
}

// Both datagrams use one socket and one association, so the relay must still work after its first
// answer. `control` stays in scope, and so open, until the end.
TEST_F(MixedInbound, Socks5UdpAssociateRelays) {
  testing::UdpEcho echo;
  Start();
  asio::io_context io;
  tcp::socket control(io);
  auto relay = Associate(control, port_);
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  struct timeval tv = {5, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(UdpRoundTrip(s, relay, echo.port(), "ping-1"), "ping-1");
  EXPECT_EQ(UdpRoundTrip(s, relay, echo.port(), "ping-2"), "ping-2");
}

TEST_F(MixedInbound, HijackedDnsIsAnsweredByTheDnsSection) {
  testing::DnsServer dns(std::map<std::string, std::string>{{"game.test", "10.1.2.3"}});
  // The sniff rule stands before the hijack rule because the second matches on the protocol, which
  // for a bare datagram has to be found from its content.
  Start(fmt::format(R"("dns":{{"servers":[{{"type":"udp","tag":"d","server":"127.0.0.1","server_port":{}}}]}},)"
                    R"("route":{{"rules":[{{"action":"sniff"}},{{"protocol":"dns","action":"hijack-dns"}}]}})",
                    dns.port()));
  asio::io_context io;
  tcp::socket control(io);
  auto relay = Associate(control, port_);
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  struct timeval tv = {5, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A query for port 9 of loopback, where nothing listens: only the hijack can answer it.
  std::string q = {0x12, 0x34, 0x01, 0x00, 0,   1,   0,   0,   0, 0, 0, 0, 4, 'g',
                   'a',  'm',  'e',  4,    't', 'e', 's', 't', 0, 0, 1, 0, 1};
  std::string answer = UdpRoundTrip(s, relay, 9, q);
  // A DNS header is 12 bytes and an IPv4 address 4, so a usable answer has at least 16. The check
  // also keeps size() - 4 below from wrapping around.
  ASSERT_GE(answer.size(), 16u);
  EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\x0a\x01\x02\x03", 4));
}

TEST_F(MixedInbound, HostileClientsDoNotTakeItDown) {
  Start();
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  tcp::endpoint proxy(asio::ip::make_address("127.0.0.1"), port_);
  // Errors go to ec and are ignored, since the proxy may close in the middle of a write, as with
  // the 1 MB head, and a throw would end the test. A socket that is not kept closes when the
  // lambda returns.
  auto send = [&](const std::string& bytes, bool keep) {
    auto s = std::make_unique<tcp::socket>(io);
    boost::system::error_code ec;
    s->connect(proxy, ec);
    asio::write(*s, asio::buffer(bytes), ec);
    if (keep) idle.push_back(std::move(s));
  };
  send(std::string("\x05\x01", 2), true);                                                 // SOCKS5 stopped mid-greeting
  // The explicit length is needed for the zero byte at index 2, where a plain C string would end.
  // The first three bytes are a whole greeting; the rest is a request that stops right after the
  // address type for a domain name.
  send(std::string("\x05\x01\x00\x05\x01\x00\x03", 7), true);                             // stopped mid-request
  send("GET http://127.0.0.1/ HTTP/1.1\r\nX: ", true);                                    // HTTP stopped mid-head
  send(std::string(4096, '\xff'), false);                                                 // garbage
  send("GET http://a/ HTTP/1.1\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n", false);  // 1 MB head
  // Odd rounds send a CONNECT line without the blank line that ends a head, even rounds a lone
  // version byte. Every third socket is kept, 167 of the 500, and these are of both kinds.
  for (int i = 0; i < 500; ++i) send(i % 2 ? "CONNECT 127.0.0.1:1 HTTP/1.1\r\n" : std::string("\x05", 1), i % 3 == 0);
  idle.clear();  // vanish
  auto r = RunCommand(fmt::format("curl -s --max-time 10 -x http://{} {}", Proxy(), Url("/alive")));
  EXPECT_EQ(r.output, "hello from /alive");
}

// A client that sends its request head a byte at a time keeps a session and a connection slot; the
// head's 10 s deadline counts from its first byte, however often bytes arrive.
TEST_F(MixedInbound, SlowHeadIsCutAtItsDeadline) {
  Start();
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  // Non-blocking, so the read in the loop can ask whether the engine has closed without waiting
  // for it.
  s.non_blocking(true);
  // 240 bytes without the closing blank line. At one byte every 2 s they would last 480 s, so the
  // head never completes and the 45 s limit ends the loop first.
  const std::string head = "GET http://127.0.0.1/ HTTP/1.1\r\nX-Slow: " + std::string(200, 'a');
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (size_t i = 0; i < head.size() && std::chrono::steady_clock::now() - start < std::chrono::seconds(45); ++i) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(head.data() + i, 1), ec);
    char c;
    // This overwrites the ec of the write, so the read alone decides. A received byte leaves ec
    // clear and the loop goes on; end of stream or a reset counts as closed.
    s.read_some(asio::buffer(&c, 1), ec);
    if (ec && ec != asio::error::would_block) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed) << "the session outlived its head deadline";
  // The loop looks every 2 s, so a cut at 10 s is noticed at about 10 to 12 s; 8 and 16 leave some
  // slack. A deadline renewed by each byte would never pass here, as the bytes come far closer
  // together than 10 s.
  EXPECT_GE(took, std::chrono::seconds(8));
  EXPECT_LE(took, std::chrono::seconds(16));
}

// Connections that never finish their handshake hold no more than the handshake cap (1024): a flood of
// them beyond it is closed at once, far before any handshake deadline, and a tunnel established before
// the flood keeps working through it. A SOCKS5 client that leaves mid-greeting gives its slot back at
// once too, not when its deadline passes.
TEST_F(MixedInbound, IdleHandshakeFloodLeavesEstablishedTunnelsServed) {
  // Both ends of the flood live in this process: room for them, as the backend makes for itself.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // 1300 flood connections take 2600 descriptors with both ends in this process, before the
  // engine's own. Raising the soft limit to the hard one below lasts for the rest of the process.
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 4096) GTEST_SKIP() << "fewer than 4096 descriptors allowed";
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  Start();
  asio::io_context io;
  tcp::endpoint proxy(asio::ip::make_address("127.0.0.1"), port_);
  tcp::socket tunnel(io);
  tunnel.connect(proxy);
  std::string connect = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", http_.port());
  asio::write(tunnel, asio::buffer(connect));
  std::string reply(256, '\0');
  reply.resize(tunnel.read_some(asio::buffer(reply)));
  // The 200 shows that the tunnel has finished its handshake before the flood starts, so it is not
  // one of the connections counted against the cap.
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;

  constexpr int kFlood = 1300;
  std::vector<std::unique_ptr<tcp::socket>> flood;
  for (int i = 0; i < kFlood; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect(proxy);
    // Half the clients stop after one byte and half say nothing at all, so both kinds of
    // unfinished handshake fill the slots.
    if (i % 2) asio::write(*s, asio::buffer(std::string("\x05", 1)));  // mid-greeting
    flood.push_back(std::move(s));
  }
  std::vector<pollfd> fds;
  for (auto& s : flood) fds.push_back({s->native_handle(), POLLIN, 0});
  int closed = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);  // handshake deadline: 10 s
  // 1300 - 1024 = 276 connections are over the cap. Waiting less than the handshake deadline keeps
  // closes that come from the deadline out of the count.
  while (closed < kFlood - 1024 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (auto& p : fds) {
      // An unfinished greeting gets no reply, so a readable socket here means that the engine has
      // closed it.
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      // poll skips negative descriptors and reports no events for them, so each closed connection
      // is counted once.
      p.fd = -1;
      closed++;
    }
  }
  EXPECT_GE(closed, kFlood - 1024) << "connections beyond the handshake cap are closed at once";

  std::string get = "GET /through HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(tunnel, asio::buffer(get));
  std::string answer;
  boost::system::error_code ec;
  // Looks for the text instead of waiting for end of stream, since the server may keep the
  // connection open after its answer. A close or an error sets ec and ends the loop too.
  while (!ec && answer.find("hello from /through") == std::string::npos) {
    char piece[4096];
    answer.append(piece, tunnel.read_some(asio::buffer(piece), ec));
  }
  EXPECT_NE(answer.find("hello from /through"), std::string::npos) << answer;

  // The flood leaves; its handshake slots are free again at once.
  flood.clear();
  auto r = RunCommand(fmt::format("curl -s --max-time 10 -x http://{} {}", Proxy(), Url("/after")));
  EXPECT_EQ(r.output, "hello from /after");
}

// The port is the same in all three rounds, so the start of rounds 1 and 2 is the real check:
// StartEngine gives null if the port is still held.
TEST(EngineLifecycle, CloseReleasesPortsForAnImmediateRestart) {
  uint16_t port = FreePort();
  testing::HttpServer http;
  for (int i = 0; i < 3; ++i) {
    auto e = StartEngine(testing::MixedDocument(port));
    ASSERT_TRUE(e) << "round " << i;
    // A live relayed connection and an idle client must not keep the port.
    asio::io_context io;
    tcp::socket idle(io);
    idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    auto r = RunCommand(
        fmt::format("curl -s --max-time 10 -x http://127.0.0.1:{} http://127.0.0.1:{}/r", port, http.port()));
    EXPECT_EQ(r.output, "hello from /r");
    // Called while `idle` is still connected; the socket closes only at the end of the round.
    e->Close();
  }
}

// Stopping acceleration must end every proxied connection at both ends, also one stuck in the middle of
// an answer its client does not read: a session left behind would hold both sockets open for good.
// Both client paths: a forwarded request and a CONNECT tunnel (the relay).
TEST(EngineLifecycle, CloseEndsConnectionsStuckMidAnswer) {
  for (std::string method : {"GET", "CONNECT"}) {
    SCOPED_TRACE(method);
    uint16_t port = FreePort();
    auto e = StartEngine(testing::MixedDocument(port));
    ASSERT_TRUE(e);
    asio::io_context io;
    // The test plays the upstream itself so that it can hold an answer half sent and watch both
    // ends of the proxied connection.
    tcp::acceptor upstream_listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    uint16_t upstream_port = upstream_listener.local_endpoint().port();
    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // In the CONNECT case the inner request follows the head in the same write, so the engine must
    // carry the bytes behind the head into the tunnel. The upstream's first read depends on it.
    std::string request =
        method == "GET" ? fmt::format("GET http://127.0.0.1:{}/big HTTP/1.1\r\nHost: big\r\n\r\n", upstream_port)
                        : fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\nGET /big HTTP/1.1\r\n\r\n", upstream_port);
    asio::write(client, asio::buffer(request));
    tcp::socket upstream = upstream_listener.accept();
    char head[512];
    upstream.read_some(asio::buffer(head));
    // Answer until every buffer between the upstream and the unread client is full.
    upstream.non_blocking(true);
    // The announced length is 1 GiB (2^30 bytes), meant to be far more than the buffers on the way
    // hold, so the answer is still unfinished when writing stalls.
    asio::write(upstream, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n")));
    std::vector<char> chunk(1 << 16, 'x');
    auto start = std::chrono::steady_clock::now(), last_progress = start;
    // 300 ms without an accepted byte counts as stalled; the 20 s limit ends the loop if data
    // keeps flowing. Partial writes do no harm, as the body is all the same letter.
    while (std::chrono::steady_clock::now() - last_progress < std::chrono::milliseconds(300) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      boost::system::error_code ec;
      if (upstream.write_some(asio::buffer(chunk), ec) > 0) last_progress = std::chrono::steady_clock::now();
      if (ec && ec != asio::error::would_block) FAIL() << "upstream write: " << ec.message();
      if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    e->Close();
    // Both ends must see the connection end; reading drains what the engine had passed on before.
    auto ends = [](tcp::socket& s) {
      // With a blocking read the 10 s limit could not be checked while nothing arrives.
      s.non_blocking(true);
      std::vector<char> sink(1 << 16);
      for (auto t0 = std::chrono::steady_clock::now();
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10);) {
        boost::system::error_code ec;
        s.read_some(asio::buffer(sink), ec);
        // End of stream and a reset both count as ended. A read that brings data leaves ec clear,
        // so the loop drains on until one of them comes.
        if (ec && ec != asio::error::would_block) return true;
        if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return false;
    };
    EXPECT_TRUE(ends(client)) << "the client's connection outlived the engine";
    EXPECT_TRUE(ends(upstream)) << "the upstream connection outlived the engine";
  }
}

// A port that another program holds fails the start, also when that program offers to share it as the
// engine's own listeners share theirs among its loops.
TEST(EngineLifecycle, BusyPortFailsStartWithAClearError) {
  for (bool sharing : {false, true}) {
    asio::io_context io;
    // Given a protocol and no endpoint, the acceptor is opened but not bound, which lets
    // SO_REUSEPORT be set before the bind, where the kernel looks at it.
    tcp::acceptor busy(io, tcp::v4());
    // Linux lets sockets of one user share a port when all of them set this option. In this round
    // a second bind with the option could succeed, so the failure expected below cannot rest on
    // the bind alone.
    if (sharing) busy.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    busy.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    busy.listen();
    uint16_t port = busy.local_endpoint().port();
    static Registry reg = DefaultRegistry();
    auto o = ParseOptions(reg, testing::MixedDocument(port));
    ASSERT_TRUE(o.ok());
    // The steps of StartEngine are spelled out because that helper would record the expected
    // failure as a test failure and drop the status checked here.
    auto e = Engine::Create(reg, std::move(o.value()));
    ASSERT_TRUE(e.ok());
    auto st = e.value()->Start();
    ASSERT_FALSE(st.ok()) << "sharing " << sharing;
    EXPECT_EQ(st.message(), fmt::format("listen tcp 127.0.0.1:{}: Address already in use", port));
  }
}

TEST(DirectOutbound, BindInterfaceSendsThroughTheNamedInterface) {
  testing::HttpServer http;
  // The loopback round comes first on purpose: if binding is not permitted at all, the test skips
  // there, before the round with the missing interface could pass for the wrong reason.
  for (auto [iface, works] : {std::pair{"lo", true}, std::pair{"zt-no-such0", false}}) {
    uint16_t port = FreePort();
    auto e =
        StartEngine(fmt::format(R"({{"inbounds":[{{"type":"mixed","tag":"m","listen":"127.0.0.1","listen_port":{}}}],)"
                                R"("outbounds":[{{"type":"direct","tag":"direct","bind_interface":"{}"}}]}})",
                                port, iface));
    ASSERT_TRUE(e);
    auto r = RunCommand(
        fmt::format("curl -s --max-time 10 -x http://127.0.0.1:{} http://127.0.0.1:{}/b", port, http.port()));
    if (works && r.output.empty()) GTEST_SKIP() << "binding sockets to an interface is not permitted here";
    // Compares two booleans: the page must arrive through lo and must not arrive with the unknown
    // name, so an engine that quietly sent without the binding would fail here.
    EXPECT_EQ(r.output == "hello from /b", works) << iface;
  }
}

TEST(DirectInbound, ForwardsTcpAndUdpToTheFixedDestination) {
  testing::HttpServer http;
  testing::UdpEcho echo;
  uint16_t tcp_port = FreePort(), udp_port = FreePort();
  auto e = StartEngine(fmt::format(
      R"({{"inbounds":[{{"type":"direct","tag":"fwd-tcp","listen":"127.0.0.1","listen_port":{},"network":"tcp",)"
      R"("override_address":"127.0.0.1","override_port":{}}},)"
      R"({{"type":"direct","tag":"fwd-udp","listen":"127.0.0.1","listen_port":{},"network":"udp",)"
      R"("override_address":"127.0.0.1","override_port":{}}}],"outbounds":[{{"type":"direct","tag":"direct"}}]}})",
      tcp_port, http.port(), udp_port, echo.port()));
  ASSERT_TRUE(e);
  // No -x: curl talks to the inbound as if it were the web server, and override_address and
  // override_port alone decide where the connection goes.
  auto r = RunCommand(fmt::format("curl -s --max-time 10 http://127.0.0.1:{}/fwd", tcp_port));
  EXPECT_EQ(r.output, "hello from /fwd");
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  struct timeval tv = {5, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The datagram is bare, without the SOCKS5 header of the relay tests, and the echo must come
  // back just as bare.
  s.send_to(asio::buffer(std::string("udp-fwd")), udp::endpoint(asio::ip::make_address("127.0.0.1"), udp_port));
  std::array<char, 64> buf;
  udp::endpoint from;
  size_t n = s.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string(buf.data(), n), "udp-fwd");
}

}  // namespace
}  // namespace corvex
