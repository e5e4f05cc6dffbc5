// Batched socket calls on Linux: recvmmsg and sendmmsg, with UDP GRO (the kernel hands over runs of
// datagrams of one sender as one buffer) and UDP GSO (we hand over a run of equal-sized datagrams, the
// last may be shorter, as one buffer) where the kernel has them.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "wireguard/udp_bind_io.h"

namespace corvex::wg::udpio {

namespace asio = boost::asio;

namespace {

constexpr size_t kGsoMaxSegments = 64;  // the kernel's UDP_MAX_SEGMENTS
constexpr size_t kGsoMaxBytes = 65000;  // one GSO buffer stays below an IP packet's 64 KiB
constexpr int kSendWaitMs = 2;          // a full send buffer gets this long to drain, once a call

UdpEndpoint FromSockaddr(const sockaddr_storage& ss, socklen_t len) {
  asio::ip::udp::endpoint e;
  std::memcpy(e.data(), &ss, std::min<size_t>(len, sizeof ss));
  e.resize(std::min<size_t>(len, sizeof ss));
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), e.port()};
  return e;
}

}  // namespace

struct Receiver::Impl {
  Impl(Socket& socket, bool gro) : socket(socket), fd(socket.native_handle()), gro(gro) {
    // With GRO one message carries up to 64 datagrams, so fewer, larger slots; without it a slot holds
    // one datagram of any sensible tunnel MTU (longer ones arrive truncated and are dropped).
    slots = gro ? 16 : 64;
    slot_size = gro ? 65536 : 9216;
    buffer.resize(slots * slot_size);
    msgs.resize(slots);
    iovs.resize(slots);
    names.resize(slots);
    controls.resize(slots);
  }
  Socket& socket;
  int fd;
  bool gro;
  asio::ip::udp::endpoint peeked_from;
  bool drained = false;
  size_t slots, slot_size;
  std::vector<uint8_t> buffer;
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  std::vector<sockaddr_storage> names;
  std::vector<std::array<char, CMSG_SPACE(sizeof(int))>> controls;
  std::vector<Incoming> out;
};

Receiver::Receiver(Socket& socket, bool want_gro) {
  int on = 1;
  bool gro = want_gro && ::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  impl_ = std::make_unique<Impl>(socket, gro);
}

Receiver::~Receiver() = default;

bool Receiver::Gro() const { return impl_->gro; }

bool Receiver::Drained() const { return impl_->drained; }

void Receiver::AsyncWait(std::function<void(boost::system::error_code)> ready) {
  // A peek of no bytes rather than a readiness wait: asio tries a read at once and on every edge of the
  // edge-triggered epoll, so a datagram that arrived after the last batch was read is never missed.
  impl_->socket.async_receive_from(asio::mutable_buffer(), impl_->peeked_from, Socket::message_peek,
                                   [ready = std::move(ready)](boost::system::error_code ec, size_t) { ready(ec); });
}

std::span<Incoming> Receiver::Receive() {
  Impl& m = *impl_;
  for (size_t i = 0; i < m.slots; ++i) {
    m.iovs[i] = {m.buffer.data() + i * m.slot_size, m.slot_size};
    m.msgs[i] = {};
    m.msgs[i].msg_hdr.msg_iov = &m.iovs[i];
    m.msgs[i].msg_hdr.msg_iovlen = 1;
    m.msgs[i].msg_hdr.msg_name = &m.names[i];
    m.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    if (m.gro) {
      m.msgs[i].msg_hdr.msg_control = m.controls[i].data();
      m.msgs[i].msg_hdr.msg_controllen = m.controls[i].size();
    }
  }
  int n = ::recvmmsg(m.fd, m.msgs.data(), static_cast<unsigned>(m.slots), MSG_DONTWAIT, nullptr);
  m.drained = n < static_cast<int>(m.slots);
  m.out.clear();
  for (int i = 0; i < n; ++i) {
    const msghdr& h = m.msgs[i].msg_hdr;
    if (h.msg_flags & MSG_TRUNC) continue;
    size_t len = m.msgs[i].msg_len;
    size_t segment = len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); m.gro && c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = static_cast<size_t>(size);
      }
    }
    UdpEndpoint from = FromSockaddr(m.names[i], h.msg_namelen);
    uint8_t* base = m.buffer.data() + static_cast<size_t>(i) * m.slot_size;
    for (size_t off = 0; off < len; off += segment)
      m.out.push_back({MutBytes(base + off, std::min(segment, len - off)), from});
    if (len == 0) m.out.push_back({MutBytes(base, 0), from});
  }
  return m.out;
}

bool ProbeGso(Native fd) {
  int size = 0;
  socklen_t len = sizeof size;
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
}

void SendDatagrams(Native fd, const asio::ip::udp::endpoint& to, std::span<const Bytes> datagrams,
                   std::atomic<bool>& gso) {
  thread_local std::vector<mmsghdr> msgs;
  thread_local std::vector<iovec> iovs;
  thread_local std::vector<std::array<char, CMSG_SPACE(sizeof(uint16_t))>> controls;
  bool segment = gso.load(std::memory_order_relaxed);
  for (;;) {
    // iovecs first: the messages point into them, so they must not move afterwards.
    iovs.resize(datagrams.size());
    for (size_t i = 0; i < datagrams.size(); ++i) {
      iovs[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    }
    msgs.clear();
    controls.resize(datagrams.size());
    for (size_t i = 0; i < datagrams.size();) {
      size_t size = datagrams[i].size(), j = i + 1, bytes = size;
      // A run of equal sizes, closed by at most one shorter datagram.
      while (segment && j < datagrams.size() && j - i < kGsoMaxSegments &&
             bytes + datagrams[j].size() <= kGsoMaxBytes && datagrams[j].size() <= size && size > 0) {
        bytes += datagrams[j].size();
        if (datagrams[j++].size() < size) break;
      }
      mmsghdr m{};
      m.msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      m.msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
      m.msg_hdr.msg_iov = &iovs[i];
      m.msg_hdr.msg_iovlen = j - i;
      if (j - i > 1) {
        auto& control = controls[msgs.size()];
        m.msg_hdr.msg_control = control.data();
        m.msg_hdr.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        auto value = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &value, sizeof value);
      }
      msgs.push_back(m);
      i = j;
    }
    size_t done = 0;
    bool waited = false, retry_plain = false;
    while (done < msgs.size()) {
      int n = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(msgs.size() - done), MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if ((errno == EIO || errno == EINVAL) && segment && msgs[done].msg_hdr.msg_iovlen > 1) {
        // The path cannot segment (a device without checksum offload says EIO): plain sends from now.
        gso.store(false, std::memory_order_relaxed);
        retry_plain = true;
        break;
      }
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && !waited) {
        waited = true;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, kSendWaitMs);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // dropped, as a full network would
      done++;  // an error of this datagram alone (an ICMP report, no route): the rest still go
    }
    if (!retry_plain) return;
    // Resend what was not sent yet, unsegmented.
    size_t sent = 0;
    for (size_t k = 0; k < done; ++k) sent += msgs[k].msg_hdr.msg_iovlen;
    datagrams = datagrams.subspan(sent);
    segment = false;
  }
}

}  // namespace corvex::wg::udpio
