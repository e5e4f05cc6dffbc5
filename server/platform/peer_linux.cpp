// The peer's owner on Linux: one exact NETLINK_SOCK_DIAG request for the socket at the far end of the
// connection (its source is our destination and the other way round), whose answer carries the uid that
// owns it. The kernel answers for every socket of this network namespace, whoever owns it, without any
// capability.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/peer.h"

namespace zt {

namespace {

struct diagRequest {
  nlmsghdr nlh;
  inet_diag_req_v2 req;
};

// Fills `out` (network order, 16 bytes) from a text address; the family, or 0 when it is not one.
int parseAddr(const std::string& ip, void* out) {
  if (inet_pton(AF_INET, ip.c_str(), out) == 1) return AF_INET;
  if (inet_pton(AF_INET6, ip.c_str(), out) == 1) return AF_INET6;
  return 0;
}

class netlinkSocket {
 public:
  netlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~netlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  netlinkSocket(const netlinkSocket&) = delete;
  netlinkSocket& operator=(const netlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The uid in the kernel's answer, or an error text.
PeerLookup receiveOwner(int fd) {
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {std::nullopt, std::string("sock_diag: ") + std::strerror(errno)};
    // The walk in unsigned sizes: NLMSG_OK and NLMSG_NEXT compare a signed length with the header's
    // unsigned one, which clang refuses under our warnings.
    const size_t len = static_cast<size_t>(n);
    for (size_t at = 0; at + sizeof(nlmsghdr) <= len;) {
      auto* h = reinterpret_cast<const nlmsghdr*>(buf + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > len - at) break;
      at += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return {posixAccount(static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid), ""};
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == -ENOENT) return {std::nullopt, "sock_diag: the peer's socket is gone"};
        return {std::nullopt, std::string("sock_diag: ") + std::strerror(-e->error)};
      }
      if (h->nlmsg_type == NLMSG_DONE) return {std::nullopt, "sock_diag: no such connection"};
    }
  }
}

}  // namespace

PeerLookup systemPeerLookup(const TcpEnds& ends) {
  diagRequest r{};
  int family = parseAddr(ends.remoteIp, r.req.id.idiag_src);
  if (family == 0 || parseAddr(ends.localIp, r.req.id.idiag_dst) != family)
    return {std::nullopt, "not an address pair: " + ends.remoteIp + " / " + ends.localIp};
  r.nlh.nlmsg_len = sizeof r;
  r.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.nlh.nlmsg_flags = NLM_F_REQUEST;
  r.req.sdiag_family = static_cast<std::uint8_t>(family);
  r.req.sdiag_protocol = IPPROTO_TCP;
  r.req.idiag_states = ~0u;
  r.req.id.idiag_sport = htons(ends.remotePort);
  r.req.id.idiag_dport = htons(ends.localPort);
  r.req.id.idiag_cookie[0] = r.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  netlinkSocket nl;
  if (nl.fd() < 0) return {std::nullopt, std::string("sock_diag socket: ") + std::strerror(errno)};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd(), &r, sizeof r, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return {std::nullopt, std::string("sock_diag send: ") + std::strerror(errno)};
  return receiveOwner(nl.fd());
}

}  // namespace zt
