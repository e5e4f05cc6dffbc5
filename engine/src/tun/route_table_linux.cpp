// Linux routes and policy rules over rtnetlink (NETLINK_ROUTE), in the network namespace of the thread
// that makes the table. Every request asks for an acknowledgement and waits for it; dumps are read to
// their NLMSG_DONE. Our routes and rules carry protocol kRouteProtocol, which is how OwnedRoutes and
// OwnedRules find them again.
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/netlink_messages.h"
#include "tun/auto_route.h"
#include "tun/route_table.h"

namespace corvex::tun {
namespace {

// One netlink message under construction: header, fixed part, then attributes.
class Message {
 public:
  // The fixed part must come first because the kernel expects it directly after the header. The
  // length field stays unset until Bytes.
  Message(uint16_t type, uint16_t flags, const void* fixed, size_t size) {
    buf_.resize(NLMSG_HDRLEN);
    Append(fixed, size);
    auto* h = Header();
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  }
  void Attr(uint16_t type, const void* data, size_t size) {
    struct rtattr a {};
    a.rta_type = type;
    // The stored length leaves out the padding that Append adds: "tun0" with its terminator is 5
    // bytes, so rta_len is 9 while the attribute takes up 12.
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    Append(&a, sizeof a);
    Append(data, size);
  }
  void U32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
  // Points into buf_, so the pointer is good only until the next Attr, which may move the buffer.
  struct nlmsghdr* Header() {
    return reinterpret_cast<struct nlmsghdr*>(buf_.data());
  }
  // Fills in the total length, so it has to be called after the last attribute; Exchange does so
  // just before sending.
  std::vector<uint8_t>& Bytes() {
    Header()->nlmsg_len = static_cast<uint32_t>(buf_.size());
    return buf_;
  }

 private:
  void Append(const void* data, size_t size) {
    // Netlink wants each part to start on a 4-byte boundary. Rounding up both the start and the
    // size keeps that true for whatever is appended next, with zeros as padding.
    size_t at = NLMSG_ALIGN(buf_.size());
    buf_.resize(at + NLMSG_ALIGN(size), 0);
    std::memcpy(buf_.data() + at, data, size);
  }
  std::vector<uint8_t> buf_;
};

class Netlink {
 public:
  Netlink() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    struct timeval tv {
      2, 0
    };  // a kernel that never answers must not hang the engine's start
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Netlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends a request and waits for its acknowledgement: "" or the kernel's error. `gone_ok` counts
  // "no such route/rule" as success.
  std::string Request(Message& m, bool gone_ok = false) {
    int err = 0;
    auto st = Exchange(m, [&](const struct nlmsghdr* h) {
      // The kernel sends errors as negative errno values, and an acknowledgement is an error
      // message with the value 0.
      if (h->nlmsg_type == NLMSG_ERROR) err = -reinterpret_cast<const struct nlmsgerr*>(NLMSG_DATA(h))->error;
      return h->nlmsg_type == NLMSG_ERROR;
    });
    if (!st.empty()) return st;
    if (err == 0 || (gone_ok && (err == ESRCH || err == ENOENT))) return "";
    return std::strerror(err);
  }

  // Sends a request and hands each answer message to `each`, until the dump's end (or the one answer of
  // a request that is not a dump).
  template <typename F>
  std::string Dump(Message& m, F each) {
    // NLM_F_DUMP is made of two bits, so both have to be set; testing for a non-zero result would
    // also accept one of them alone.
    bool dump = (m.Header()->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    return Exchange(m, [&](const struct nlmsghdr* h) {
      // An error answer ends the reading just as the end of a dump does and is not passed to
      // `each`, so the caller keeps the values it started with.
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return true;
      each(h);
      return !dump;
    });
  }

 private:
  // Sends `m`, then reads until `done` says the answer to it is complete.
  template <typename F>
  std::string Exchange(Message& m, F done) {
    // Without a socket each request fails here, when it is made, and not when the table is
    // constructed.
    if (fd_ < 0) return std::string("netlink: ") + std::strerror(errno);
    // A new number for each request lets its answers be told from late ones to an earlier request
    // that ran into the receive timeout.
    uint32_t seq = ++seq_;
    m.Header()->nlmsg_seq = seq;
    auto& bytes = m.Bytes();
    struct sockaddr_nl to {};
    to.nl_family = AF_NETLINK;
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) < 0)
      return std::string("netlink send: ") + std::strerror(errno);
    std::vector<uint8_t> buf(1 << 16);
    // A dump can span several datagrams, so reading goes on until `done` accepts a message. A
    // signal only repeats the read, while the two-second timeout ends it with an error.
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::string("netlink receive: ") + std::strerror(errno);
      }
      // The callback turns false on the message that completes this request. Messages with another
      // sequence number never reach `done` and are passed over.
      bool more = ForEachNetlinkMessage(buf.data(), static_cast<size_t>(n),
                                        [&](const nlmsghdr& h) { return !(h.nlmsg_seq == seq && done(&h)); });
      if (!more) return "";
    }
  }

  int fd_;
  uint32_t seq_ = 0;
};

// Attributes of one answer message after its fixed part of `fixed` bytes.
template <typename F>
void ForEachAttr(const struct nlmsghdr* h, size_t fixed, F each) {
  const auto* base = reinterpret_cast<const uint8_t*>(h);
  size_t end = h->nlmsg_len;
  // Attributes start at the aligned end of the fixed part: for the 12-byte rtmsg that is 16 + 12 =
  // 28.
  for (size_t at = NLMSG_LENGTH(NLMSG_ALIGN(fixed)); at + sizeof(struct rtattr) <= end;) {
    auto* a = reinterpret_cast<const struct rtattr*>(base + at);
    // A length below the attribute header could keep the loop from advancing, and one beyond the
    // message would read past its end; either stops the walk.
    if (a->rta_len < sizeof(struct rtattr) || a->rta_len > end - at) break;
    each(a->rta_type, base + at + RTA_LENGTH(0), a->rta_len - RTA_LENGTH(0));
    at += RTA_ALIGN(a->rta_len);
  }
}

// Copies the bytes because attribute data has no type or alignment the compiler could rely on.
uint32_t ReadU32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

IpPrefix PrefixFrom(bool v6, const void* data, size_t size, int bits) {
  IpPrefix p;
  p.v6 = v6;
  // Copies at most one address of the family; a shorter attribute leaves the remaining bytes zero.
  std::memcpy(p.addr.data(), data, std::min(size, p.Size()));
  p.bits = bits;
  return p;
}

Message RouteMessage(uint16_t type, uint16_t flags, const Route& r) {
  struct rtmsg rt {};
  rt.rtm_family = r.dst.v6 ? AF_INET6 : AF_INET;
  rt.rtm_dst_len = static_cast<unsigned char>(r.dst.bits);
  // This header field has only 8 bits. A table such as 2080 is left unspecified here and travels
  // in RTA_TABLE, which is sent for every table.
  rt.rtm_table = r.table < 256 ? static_cast<unsigned char>(r.table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
  // Set for deletions too: the kernel then matches the protocol as well, so another owner's route
  // to the same prefix is left alone.
  rt.rtm_protocol = kRouteProtocol;
  bool del = type == RTM_DELROUTE;
  // When deleting, RT_SCOPE_NOWHERE matches a route of whatever scope. When adding, a unicast
  // route without a gateway is on-link and gets link scope, and the others get universe scope.
  rt.rtm_scope =
      del ? RT_SCOPE_NOWHERE : (r.kind == RouteKind::kUnicast && !r.gateway ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
  rt.rtm_type = r.kind == RouteKind::kUnreachable ? RTN_UNREACHABLE : RTN_UNICAST;
  Message m(type, flags, &rt, sizeof rt);
  m.U32(RTA_TABLE, r.table);
  // A default route is expressed by a prefix length of 0 alone and has no destination attribute,
  // which is why Routes must cope with its absence.
  if (r.dst.bits > 0) m.Attr(RTA_DST, r.dst.addr.data(), r.dst.Size());
  if (r.ifindex > 0) m.U32(RTA_OIF, static_cast<uint32_t>(r.ifindex));
  if (r.gateway) m.Attr(RTA_GATEWAY, r.gateway->addr.data(), r.gateway->Size());
  if (r.metric > 0) m.U32(RTA_PRIORITY, r.metric);
  return m;
}

Message RuleMessage(uint16_t type, uint16_t flags, const Rule& r) {
  struct fib_rule_hdr h {};
  h.family = r.v6 ? AF_INET6 : AF_INET;
  h.dst_len = r.dst ? static_cast<uint8_t>(r.dst->bits) : 0;
  h.table = r.table < 256 ? static_cast<uint8_t>(r.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  h.action = FR_ACT_TO_TBL;
  h.flags = r.invert ? FIB_RULE_INVERT : 0;
  Message m(type, flags, &h, sizeof h);
  m.U32(FRA_PRIORITY, r.priority);
  m.U32(FRA_TABLE, r.table);
  if (r.dst && r.dst->bits > 0) m.Attr(FRA_DST, r.dst->addr.data(), r.dst->Size());
  // No mask is sent with the mark, so the kernel compares all of its bits.
  if (r.fwmark) m.U32(FRA_FWMARK, r.fwmark);
  // Zero is a real value here: it makes the rule ignore default routes found in its table while
  // longer prefixes still count. Only a negative value means "not set".
  if (r.suppress_prefixlength >= 0) m.U32(FRA_SUPPRESS_PREFIXLEN, static_cast<uint32_t>(r.suppress_prefixlength));
  // The kernel takes a range, so a single port becomes one with equal ends, such as 53 to 53.
  if (r.dport) {
    struct fib_rule_port_range range {
      r.dport, r.dport
    };
    m.Attr(FRA_DPORT_RANGE, &range, sizeof range);
  }
  // The rule header has no field for the protocol, so the marker goes in as an attribute;
  // OwnedRules looks for it there.
  uint8_t proto = kRouteProtocol;
  m.Attr(FRA_PROTOCOL, &proto, sizeof proto);
  return m;
}

class LinuxRouteTable : public RouteTable {
 public:
  bool HasRules() const override { return true; }
  // Asked over the table's own socket, so the answer is from the table's namespace.
  int InterfaceIndex(const std::string& name) override {
    struct ifinfomsg req {};
    req.ifi_family = AF_UNSPEC;
    // Not a dump: the kernel answers with the one link of that name or with an error, and after an
    // error the index stays 0.
    Message m(RTM_GETLINK, 0, &req, sizeof req);
    m.Attr(IFLA_IFNAME, name.c_str(), name.size() + 1);
    int index = 0;
    nl_.Dump(m, [&](const struct nlmsghdr* h) {
      if (h->nlmsg_type == RTM_NEWLINK) index = static_cast<const struct ifinfomsg*>(NLMSG_DATA(h))->ifi_index;
    });
    return index;
  }

  std::optional<Route> DefaultRoute(bool v6, int exclude_ifindex) override {
    std::optional<Route> best;
    // Routes returns every table, so the main table is selected here. On equal metrics the first
    // route listed wins.
    for (const auto& r : Routes(v6, false))
      if (r.dst.bits == 0 && r.table == kMainTable && r.kind == RouteKind::kUnicast && r.ifindex != exclude_ifindex &&
          (!best || r.metric < best->metric))
        best = r;
    return best;
  }

  std::string AddRoute(const Route& r) override {
    // NLM_F_EXCL makes the kernel refuse a route that already exists instead of accepting it
    // silently, so a clash comes back as an error text.
    Message m = RouteMessage(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, r);
    return nl_.Request(m);
  }
  std::string DeleteRoute(const Route& r) override {
    Message m = RouteMessage(RTM_DELROUTE, NLM_F_ACK, r);
    // A route that is already gone counts as deleted, so a cleanup can be repeated.
    return nl_.Request(m, true);
  }
  std::string AddRule(const Rule& r) override {
    Message m = RuleMessage(RTM_NEWRULE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, r);
    return nl_.Request(m);
  }
  std::string DeleteRule(const Rule& r) override {
    Message m = RuleMessage(RTM_DELRULE, NLM_F_ACK, r);
    return nl_.Request(m, true);
  }

  // systemd-resolved's own upstreams too: its stub on 127.0.0.53 forwards the engine's lookups there.
  std::vector<IpPrefix> SystemResolvers() override {
    return ReadResolvers({"/etc/resolv.conf", "/run/systemd/resolve/resolv.conf"});
  }

  std::vector<Route> OwnedRoutes() override {
    auto out = Routes(false, true);
    auto v6 = Routes(true, true);
    out.insert(out.end(), v6.begin(), v6.end());
    return out;
  }

  std::vector<Rule> OwnedRules() override {
    std::vector<Rule> out;
    for (bool v6 : {false, true}) {
      struct fib_rule_hdr req {};
      req.family = v6 ? AF_INET6 : AF_INET;
      Message m(RTM_GETRULE, NLM_F_DUMP, &req, sizeof req);
      nl_.Dump(m, [&](const struct nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWRULE) return;
        auto* hdr = static_cast<const struct fib_rule_hdr*>(NLMSG_DATA(h));
        // The header's table is only a starting value; FRA_TABLE replaces it below, since numbers
        // above 255 do not fit in the header.
        Rule r{.v6 = v6, .invert = (hdr->flags & FIB_RULE_INVERT) != 0, .table = hdr->table};
        uint8_t proto = 0;
        ForEachAttr(h, sizeof *hdr, [&](uint16_t type, const void* data, size_t size) {
          switch (type) {
            case FRA_PRIORITY:
              r.priority = ReadU32(data);
              break;
            case FRA_TABLE:
              r.table = ReadU32(data);
              break;
            case FRA_DST:
              r.dst = PrefixFrom(v6, data, size, hdr->dst_len);
              break;
            case FRA_FWMARK:
              r.fwmark = ReadU32(data);
              break;
            case FRA_SUPPRESS_PREFIXLEN:
              r.suppress_prefixlength = static_cast<int>(ReadU32(data));
              break;
            case FRA_PROTOCOL:
              proto = *static_cast<const uint8_t*>(data);
              break;
            case FRA_DPORT_RANGE: {
              struct fib_rule_port_range range {};
              std::memcpy(&range, data, std::min(size, sizeof range));
              // Only the start is kept, which is enough for the single-port ranges that
              // RuleMessage writes.
              r.dport = range.start;
              break;
            }
            default:
              break;
          }
        });
        // A rule without the protocol attribute leaves proto at 0 and is therefore not taken for
        // ours.
        if (proto == kRouteProtocol) out.push_back(r);
      });
    }
    return out;
  }

 private:
  // The family's routes in every table; only ours when `owned`.
  std::vector<Route> Routes(bool v6, bool owned) {
    std::vector<Route> out;
    struct rtmsg req {};
    req.rtm_family = v6 ? AF_INET6 : AF_INET;
    Message m(RTM_GETROUTE, NLM_F_DUMP, &req, sizeof req);
    nl_.Dump(m, [&](const struct nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE) return;
      auto* rt = static_cast<const struct rtmsg*>(NLMSG_DATA(h));
      if (owned && rt->rtm_protocol != kRouteProtocol) return;
      // Leaves out the local, broadcast and other route types that RouteKind cannot express.
      if (rt->rtm_type != RTN_UNICAST && rt->rtm_type != RTN_UNREACHABLE) return;
      Route r{.kind = rt->rtm_type == RTN_UNREACHABLE ? RouteKind::kUnreachable : RouteKind::kUnicast,
              .table = rt->rtm_table};
      // Family and length are set before the attributes are read: a default route carries no
      // RTA_DST, and its address then stays all zero.
      r.dst.v6 = v6;
      r.dst.bits = rt->rtm_dst_len;
      ForEachAttr(h, sizeof *rt, [&](uint16_t type, const void* data, size_t size) {
        switch (type) {
          case RTA_TABLE:
            r.table = ReadU32(data);
            break;
          case RTA_DST:
            r.dst = PrefixFrom(v6, data, size, rt->rtm_dst_len);
            break;
          case RTA_OIF:
            r.ifindex = static_cast<int>(ReadU32(data));
            break;
          case RTA_GATEWAY:
            r.gateway = PrefixFrom(v6, data, size, v6 ? 128 : 32);
            break;
          case RTA_PRIORITY:
            r.metric = ReadU32(data);
            break;
          default:
            break;
        }
      });
      out.push_back(r);
    });
    return out;
  }

  Netlink nl_;
};

}  // namespace

std::unique_ptr<RouteTable> MakeRouteTable() { return std::make_unique<LinuxRouteTable>(); }

// The mark belongs to the whole socket, whatever its address family, so neither the family nor the
// device name is needed. Setting it requires the right to administer the network.
std::string ProtectSocket(std::intptr_t handle, bool, const std::string&) {
  uint32_t mark = kSocketMark;
  if (::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0) return "";
  return std::string("mark socket: ") + std::strerror(errno);
}

}  // namespace corvex::tun
