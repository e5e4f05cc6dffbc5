// Hijacked DNS over TCP on a real loopback connection: framed queries are answered in order however
// the client splits them, and a length too short for a DNS header ends the connection.
#include "dns/dns_over_tcp.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "engine/asio_stream.h"

namespace corvex {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Answers a query with itself, its QR bit set.
class EchoResolver : public Resolver {
 public:
  void Lookup(const std::string&, LookupHandler handler) override { handler(Error{"not asked here"}); }
  void Exchange(DnsMessage query, ExchangeHandler handler) override {
    query[2] |= 0x80;
    handler(std::move(query));
  }
};

DnsMessage Query(uint8_t id, size_t size) {
  DnsMessage q(size, 0x61);
  q[0] = 0;
  q[1] = id;
  q[2] = 0x01;
  return q;
}

TEST(DnsOverTcp, AnswersSplitQueriesInOrderAndClosesOnAShortLength) {
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EchoResolver resolver;
  acceptor.async_accept([&](boost::system::error_code ec, tcp::socket s) {
    if (!ec) ServeDnsOverTcp(resolver, std::make_unique<TcpStream>(std::move(s)));
  });
  std::thread server([&] { server_io.run(); });

  asio::io_context io;
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  client.set_option(tcp::no_delay(true));
  const DnsMessage q1 = Query(1, 12), q2 = Query(2, 300);
  std::vector<uint8_t> bytes = DnsTcpFrame(q1);
  for (uint8_t b : DnsTcpFrame(q2)) bytes.push_back(b);
  // In pieces that cut a length prefix and a message in two.
  for (auto [from, to] : {std::pair<size_t, size_t>{0, 1}, {1, 20}, {20, bytes.size()}})
    asio::write(client, asio::buffer(bytes.data() + from, to - from));
  for (const DnsMessage& q : {q1, q2}) {
    uint8_t prefix[kDnsTcpPrefix];
    asio::read(client, asio::buffer(prefix));
    DnsMessage answer(DnsTcpLength(prefix));
    asio::read(client, asio::buffer(answer));
    DnsMessage want = q;
    want[2] |= 0x80;
    EXPECT_EQ(answer, want);
  }

  const uint8_t too_short[kDnsTcpPrefix] = {0, 11};
  asio::write(client, asio::buffer(too_short));
  uint8_t one;
  boost::system::error_code ec;
  asio::read(client, asio::buffer(&one, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  server.join();  // the session is over: nothing is left to run
}

}  // namespace
}  // namespace corvex
