// Every exchange runs on its own strand with its own socket and a 5 s deadline, so one slow server
// never holds up another query and a late answer finds nothing to write into.
#include "dns/transports.h"

#include <openssl/rand.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <map>
#include <sstream>

#include "dns/dns_over_tcp.h"
#include "dns/message.h"
#include "options/netaddr.h"

namespace corvex {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Covers a whole exchange, not each step: over TCP the connect, the write and both reads share the
// same 5 s.
constexpr auto kTimeout = std::chrono::seconds(5);

// One in-flight exchange: the handler runs once, whichever of answer, failure or deadline comes first.
template <typename Socket>
struct Exchange : std::enable_shared_from_this<Exchange<Socket>> {
  Exchange(asio::io_context& io, ExchangeHandler h)
      : strand(asio::make_strand(io)), socket(strand), timer(strand), handler(std::move(h)) {}
  // The waiting timer holds the exchange alive. Done cancels it, which completes the wait with an
  // error, so a finished exchange reports no timeout.
  void Arm(const std::string& what) {
    auto self = this->shared_from_this();
    timer.expires_after(kTimeout);
    timer.async_wait([self, what](error_code ec) {
      if (!ec) self->Done(Error{what + ": timeout"});
    });
  }
  // Must run on the strand. An empty handler marks the exchange as finished: closing the socket
  // aborts whatever is pending, and when those callbacks call Done again they stop at the first
  // check.
  void Done(Result<DnsMessage> r) {
    if (!handler) return;
    error_code ec;
    socket.close(ec);
    timer.cancel();
    // Cleared before it is called, so the handler cannot be entered a second time.
    std::exchange(handler, nullptr)(std::move(r));
  }
  // Declared first because socket and timer are initialised from it; their callbacks therefore
  // never run at the same time.
  asio::strand<asio::io_context::executor_type> strand;
  Socket socket;
  asio::steady_timer timer;
  ExchangeHandler handler;
  // UDP: the datagram received. TCP: first the framed query, then the answer's body.
  std::vector<uint8_t> buf;
  std::vector<uint8_t> sent;  // udp: the query as it went out, to check answers against
  uint8_t len[kDnsTcpPrefix] = {0, 0};
};

class ServerTransport : public DnsTransport {
 public:
  // The server must already be a valid IP literal, because the parse result is dereferenced
  // without a check. Port 0 means the DNS default, 53.
  ServerTransport(EngineContext& ctx, const DnsServerOptions& o, bool tcp) : ctx_(ctx), tag_(o.tag), tcp_(tcp) {
    endpoint_ip_ = *ParseIp(o.server);
    port_ = o.server_port ? o.server_port : 53;
  }
  const std::string& Tag() const override { return tag_; }
  void Exchange(DnsMessage query, ExchangeHandler handler) override {
    if (tcp_)
      ExchangeTcp(std::move(query), std::move(handler));
    else
      ExchangeUdp(std::move(query), std::move(handler));
  }

 private:
  std::string Name() const { return "dns " + std::string(tcp_ ? "tcp" : "udp") + " " + endpoint_ip_.to_string(); }

  // The query leaves with a random id of its own and from a fresh socket (a random port), and only a
  // datagram that answers that id and question is believed: anyone who can send to the socket has to
  // guess both. Others are dropped and the wait goes on until the deadline. The caller's id is put back
  // into the answer.
  void ExchangeUdp(DnsMessage query, ExchangeHandler handler) {
    auto x = std::make_shared<corvex::Exchange<asio::ip::udp::socket>>(ctx_.io(), std::move(handler));
    asio::ip::udp::endpoint server(endpoint_ip_, port_);
    std::string name = Name();
    // Posting puts all socket work on the strand and keeps the handler from running inside the
    // caller's Exchange call. This step uses ctx_ through `this`, so the transport must outlive
    // it; the later callbacks need only x.
    asio::post(x->strand, [this, x, server, name, query = std::move(query)]() mutable {
      // A DNS header takes 12 bytes; the check also guarantees the two id bytes that are replaced
      // below.
      if (query.size() < 12) return x->Done(Error{name + ": malformed query"});
      uint8_t wire_id[2];
      if (RAND_bytes(wire_id, 2) != 1) return x->Done(Error{name + ": no random source"});
      const uint8_t caller_id[2] = {query[0], query[1]};
      query[0] = wire_id[0];
      query[1] = wire_id[1];
      error_code ec;
      x->socket.open(server.protocol(), ec);
      // Protect comes before connect because connect is where the system picks the route and the
      // local address.
      if (!ec) ctx_.Protect(x->socket.native_handle(), server.address().is_v6());
      // Connecting a UDP socket sends nothing, but from then on the kernel delivers only datagrams
      // from this server's address and port.
      if (!ec) x->socket.connect(server, ec);
      if (ec) return x->Done(Error{name + ": " + ec.message()});
      x->Arm(name);
      // Has to stay unchanged until the exchange ends: the send reads from it, and ReceiveUdp
      // compares each datagram with it.
      x->sent = std::move(query);
      x->socket.async_send(asio::buffer(x->sent), [x, name, caller_id](error_code sec, size_t) {
        if (sec) return x->Done(Error{name + ": " + sec.message()});
        ReceiveUdp(x, name, caller_id[0], caller_id[1]);
      });
    });
  }

  // Calls itself again after a datagram that does not match. The timer is not armed anew, so stray
  // datagrams cannot stretch the deadline.
  static void ReceiveUdp(std::shared_ptr<corvex::Exchange<asio::ip::udp::socket>> x, std::string name, uint8_t id0,
                         uint8_t id1) {
    // Restored to full size on each round, since the previous one shrank it to the datagram's
    // length; a smaller buffer could cut a large answer short.
    x->buf.assign(65535, 0);
    x->socket.async_receive(asio::buffer(x->buf), [x, name, id0, id1](error_code rec, size_t n) {
      if (!x->handler) return;  // the deadline came first
      if (rec) return x->Done(Error{name + ": " + rec.message()});
      x->buf.resize(n);
      if (!dns::AnswersQuery(x->sent, x->buf)) return ReceiveUdp(x, name, id0, id1);
      // The match above means the message carries an id, so these two bytes exist.
      x->buf[0] = id0;
      x->buf[1] = id1;
      x->Done(std::move(x->buf));
    });
  }

  // Runs connect, write, length and body as nested callbacks, each started only when the one
  // before succeeded. The caller's id goes out unchanged, so nothing has to be put back.
  void ExchangeTcp(DnsMessage query, ExchangeHandler handler) {
    auto x = std::make_shared<corvex::Exchange<asio::ip::tcp::socket>>(ctx_.io(), std::move(handler));
    asio::ip::tcp::endpoint server(endpoint_ip_, port_);
    std::string name = Name();
    asio::post(x->strand, [this, x, server, name, query = std::move(query)]() mutable {
      error_code ec;
      x->socket.open(server.protocol(), ec);
      if (!ec) ctx_.Protect(x->socket.native_handle(), server.address().is_v6());
      // Armed before the connect so that an unreachable server also runs into the deadline.
      x->Arm(name);
      x->buf = DnsTcpFrame(query);
      x->socket.async_connect(server, [x, name](error_code ec) {
        if (ec) return x->Done(Error{name + ": " + ec.message()});
        asio::async_write(x->socket, asio::buffer(x->buf), [x, name](error_code wec, size_t) {
          if (wec) return x->Done(Error{name + ": " + wec.message()});
          asio::async_read(x->socket, asio::buffer(x->len), [x, name](error_code lec, size_t) {
            if (lec) return x->Done(Error{name + ": " + lec.message()});
            // The write has completed, so buf can be reused for the body; the two-byte length
            // limits it to 65535 bytes.
            x->buf.assign(DnsTcpLength(x->len), 0);
            asio::async_read(x->socket, asio::buffer(x->buf), [x, name](error_code bec, size_t) {
              if (bec) return x->Done(Error{name + ": " + bec.message()});
              x->Done(std::move(x->buf));
            });
          });
        });
      });
    });
  }

  EngineContext& ctx_;
  std::string tag_;
  bool tcp_;
  asio::ip::address endpoint_ip_;
  uint16_t port_;
};

// Answers A/AAAA through getaddrinfo (asio's resolver runs it on its own thread); other types get
// an empty NOERROR answer.
class LocalTransport : public DnsTransport {
 public:
  LocalTransport(EngineContext& ctx, std::string tag) : ctx_(ctx), tag_(std::move(tag)) {}
  const std::string& Tag() const override { return tag_; }
  // Translates the wire query into a system lookup and builds a wire reply from the result. Early
  // answers are posted, so the handler never runs before this call returns.
  void Exchange(DnsMessage query, ExchangeHandler handler) override {
    auto q = dns::ParseQuestion(query);
    if (!q) return asio::post(ctx_.io(), [handler] { handler(Error{"dns local: malformed query"}); });
    if (q->qtype != dns::kTypeA && q->qtype != dns::kTypeAAAA)
      return asio::post(ctx_.io(), [handler, q = *q] { handler(dns::BuildResponse(q, dns::kRcodeNoError, {}, 0)); });
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(ctx_.io());
    // One family per query: an A question yields only IPv4 addresses, an AAAA question only IPv6.
    auto family = q->qtype == dns::kTypeA ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
    // The callback holds the resolver because destroying it would cancel the lookup.
    resolver->async_resolve(family, q->name, "", [resolver, handler, q = *q](error_code ec, auto results) {
      // no_data means the name exists without an address of this family, hence NOERROR with no
      // records; the other two become NXDOMAIN.
      if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
          ec == asio::error::no_data)
        return handler(
            dns::BuildResponse(q, ec == asio::error::no_data ? dns::kRcodeNoError : dns::kRcodeNxDomain, {}, 0));
      if (ec) return handler(Error{"dns local: " + ec.message()});
      std::vector<asio::ip::address> addrs;
      for (const auto& e : results) addrs.push_back(e.endpoint().address());
      // getaddrinfo reports no TTL, so a fixed 60 seconds is given.
      handler(dns::BuildResponse(q, dns::kRcodeNoError, addrs, 60));
    });
  }

 private:
  EngineContext& ctx_;
  std::string tag_;
};

// Fixed names from `predefined` and hosts files; other names are NXDOMAIN.
class HostsTransport : public DnsTransport {
 public:
  // Predefined addresses must be valid literals, while LoadFile skips lines with a bad one. A name
  // found in several places collects all its addresses, predefined ones first.
  HostsTransport(EngineContext& ctx, const DnsServerOptions& o) : ctx_(ctx), tag_(o.tag) {
    for (const auto& [name, list] : o.predefined)
      for (const auto& a : list) table_[Lower(name)].push_back(*ParseIp(a));
    for (const auto& path : o.path) LoadFile(path);
  }
  const std::string& Tag() const override { return tag_; }
  void Exchange(DnsMessage query, ExchangeHandler handler) override {
    auto q = dns::ParseQuestion(query);
    Result<DnsMessage> r = Error{"dns hosts: malformed query"};
    if (q) {
      // Both sides are lower case: ParseQuestion lowers the asked name, and Lower the table's
      // keys.
      auto it = table_.find(q->name);
      // A known name gets NOERROR whatever type was asked, so a name with only IPv4 addresses is
      // not reported as missing to an AAAA query.
      r = it == table_.end() ? dns::BuildResponse(*q, dns::kRcodeNxDomain, {}, 0)
                             : dns::BuildResponse(*q, dns::kRcodeNoError, it->second, 600);
    }
    asio::post(ctx_.io(), [handler, r = std::move(r)] { handler(r); });
  }

 private:
  static std::string Lower(std::string s) {
    // std::tolower is undefined for negative values, which a plain char may hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  void LoadFile(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      line = line.substr(0, line.find('#'));
      std::istringstream ss(line);
      std::string addr, name;
      // Fails on blank lines and on those holding only a comment.
      if (!(ss >> addr)) continue;
      auto ip = ParseIp(addr);
      if (!ip) continue;
      while (ss >> name) table_[Lower(name)].push_back(*ip);
    }
  }
  EngineContext& ctx_;
  std::string tag_;
  // Filled in the constructor and only read afterwards, so concurrent exchanges need no lock.
  std::map<std::string, std::vector<asio::ip::address>> table_;
};

// An unchecked downcast: use it only where the registered kind's options really are
// DnsServerOptions.
const DnsServerOptions& As(const TypedOptions& o) { return static_cast<const DnsServerOptions&>(o); }

}  // namespace

KindConstructor<DnsTransport> UdpDnsConstructor() {
  return [](EngineContext& ctx, const TypedOptions& o) -> Result<std::unique_ptr<DnsTransport>> {
    // The flag picks the protocol; UDP and TCP share one class.
    return std::unique_ptr<DnsTransport>(new ServerTransport(ctx, As(o), false));
  };
}

KindConstructor<DnsTransport> TcpDnsConstructor() {
  return [](EngineContext& ctx, const TypedOptions& o) -> Result<std::unique_ptr<DnsTransport>> {
    return std::unique_ptr<DnsTransport>(new ServerTransport(ctx, As(o), true));
  };
}

KindConstructor<DnsTransport> LocalDnsConstructor() {
  return [](EngineContext& ctx, const TypedOptions& o) -> Result<std::unique_ptr<DnsTransport>> {
    // Needs only the tag, so the options are not downcast here.
    return std::unique_ptr<DnsTransport>(new LocalTransport(ctx, o.tag));
  };
}

KindConstructor<DnsTransport> HostsDnsConstructor() {
  return [](EngineContext& ctx, const TypedOptions& o) -> Result<std::unique_ptr<DnsTransport>> {
    return std::unique_ptr<DnsTransport>(new HostsTransport(ctx, As(o)));
  };
}

}  // namespace corvex
