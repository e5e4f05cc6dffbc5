// A TCP connection that travels through a TUN device and back, for tests and benchmarks of the device
// itself: inside a namespace the caller made, a client connects to kServer:80 (routed into the TUN); a
// reader thread rewrites each packet it reads (kClient -> kServer becomes kPeer -> the listener on
// kClient, the listener's answers the other way) and writes it back, so the system's own stack on both
// ends sees an ordinary connection while every byte crosses Read and Write.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tun/offload.h"
#include "tun/tun_device.h"

namespace corvex::testing {

// The Internet checksum the slow way, as a reference: 16-bit words added with end-around carry.
inline uint16_t OnesSum(const uint8_t* d, size_t from, size_t to, uint32_t s = 0) {
  for (size_t i = from; i < to; i += 2) {
    s += uint32_t(d[i] << 8 | (i + 1 < to ? d[i + 1] : 0));
    s = (s & 0xffff) + (s >> 16);
  }
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// True when an IPv4 packet's header checksum and its TCP checksum both verify.
inline bool Ipv4TcpChecksumsOk(const uint8_t* p, size_t size) {
  size_t ip = size_t(p[0] & 15) * 4;
  uint32_t pseudo = OnesSum(p, 12, 20) + 6u + uint32_t(size - ip);
  return OnesSum(p, 0, ip) == 0xffff && OnesSum(p, ip, size, pseudo) == 0xffff;
}

class TunLoopback {
 public:
  static constexpr uint8_t kClient[4] = {172, 19, 0, 1};  // the TUN's address: client and listener
  static constexpr uint8_t kPeer[4] = {172, 19, 0, 2};    // where the listener sees the client come from
  static constexpr uint8_t kServer[4] = {10, 9, 0, 2};    // what the client dials (route it into the TUN)
  static constexpr uint16_t kServerPort = 80;

  // `inspect` sees every packet as read, before it is rewritten. With `cut_to`, super-segments go the
  // way of the tunnel: cut into packets of at most that size, merged again, then written.
  TunLoopback(tun::TunDevice& dev, uint16_t listen_port,
              std::function<void(const uint8_t*, size_t, const tun::Offload&)> inspect = {}, size_t cut_to = 0)
      : dev_(dev),
        listen_port_(listen_port),
        inspect_(std::move(inspect)),
        cut_to_(cut_to),
        buf_(tun::kMaxOffloadPacket),
        merged_(tun::kMaxOffloadPacket),
        cut_(kMaxCut * cut_to) {
    for (size_t i = 0; i < kMaxCut; ++i) spans_.emplace_back(cut_.data() + i * cut_to, cut_to);
    reader_ = std::thread([this] { Run(); });
  }
  ~TunLoopback() {
    dev_.Close();
    reader_.join();
  }

  size_t packets() const { return packets_; }
  size_t write_failures() const { return write_failures_; }
  size_t super_segments_written() const { return super_written_; }

 private:
  static constexpr size_t kMaxCut = 64;

  void Run() {
    tun::Offload off;
    while (size_t n = dev_.Read(buf_.data(), buf_.size(), &off)) {
      packets_++;
      if (inspect_) inspect_(buf_.data(), n, off);
      if (cut_to_ && off.gso != tun::Offload::Gso::kNone) {
        CutAndMerge(n, off);
      } else {
        Send(buf_.data(), n, off);
      }
    }
  }

  void CutAndMerge(size_t n, tun::Offload off) {
    off.gso_size = static_cast<uint16_t>(cut_to_ - off.hdr_len);
    size_t count = tun::SplitSegments({buf_.data(), n}, off, spans_, sizes_), size = 0;
    if (count == 0) write_failures_++;
    tun::Offload merged;
    for (size_t i = 0; i < count; ++i) {
      if (size && tun::Coalesce(merged_, &size, &merged, spans_[i].first(sizes_[i]))) continue;
      if (size) Send(merged_.data(), size, merged);
      std::memcpy(merged_.data(), spans_[i].data(), size = sizes_[i]);
      merged = tun::Offload{};
    }
    if (size) Send(merged_.data(), size, merged);
  }

  void Send(uint8_t* p, size_t n, const tun::Offload& off) {
    if (!Rewrite(p, n, off)) return;
    if (!dev_.Write(p, n, off)) write_failures_++;
    super_written_ += off.gso != tun::Offload::Gso::kNone;
  }

  // Rewrites the addresses and ports of a packet of the connection; false for any other packet.
  bool Rewrite(uint8_t* p, size_t n, const tun::Offload& off) {
    size_t ip = size_t(p[0] & 15) * 4;
    if (n < ip + 20 || p[0] >> 4 != 4 || p[9] != 6) return false;
    uint8_t* tcp = p + ip;
    if (std::memcmp(p + 16, kServer, 4) == 0 && Port(tcp + 2) == kServerPort) {
      std::memcpy(p + 12, kPeer, 4), std::memcpy(p + 16, kClient, 4), SetPort(tcp + 2, listen_port_);
    } else if (std::memcmp(p + 16, kPeer, 4) == 0 && Port(tcp) == listen_port_) {
      std::memcpy(p + 12, kServer, 4), std::memcpy(p + 16, kClient, 4), SetPort(tcp, kServerPort);
    } else {
      return false;
    }
    p[10] = p[11] = 0;
    SetSum(p + 10, static_cast<uint16_t>(~OnesSum(p, 0, ip)));
    uint32_t pseudo = OnesSum(p, 12, 20) + 6u + uint32_t(n - ip);
    tcp[16] = tcp[17] = 0;
    // A partial checksum holds only the pseudo header's sum; the device adds the rest.
    SetSum(tcp + 16, off.needs_csum ? OnesSum(p, 0, 0, pseudo) : static_cast<uint16_t>(~OnesSum(p, ip, n, pseudo)));
    return true;
  }
  static uint16_t Port(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
  static void SetPort(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
  static void SetSum(uint8_t* p, uint16_t v) { SetPort(p, v); }

  tun::TunDevice& dev_;
  uint16_t listen_port_;
  std::function<void(const uint8_t*, size_t, const tun::Offload&)> inspect_;
  size_t cut_to_;
  std::vector<uint8_t> buf_, merged_, cut_;
  std::vector<std::span<uint8_t>> spans_;
  std::array<size_t, kMaxCut> sizes_{};
  std::atomic<size_t> packets_{0}, write_failures_{0}, super_written_{0};
  std::thread reader_;
};

// A listening socket on TunLoopback::kClient (created in the calling thread's namespace).
inline int ListenOnTun(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr, TunLoopback::kClient, 4);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Sends `bytes` (a repeating pattern) from a client to the listener through the loop, with every socket
// call bounded by `timeout_s`; returns the bytes the listener received intact, in order.
inline size_t SendThroughLoop(int listener, size_t bytes, int timeout_s) {
  constexpr size_t kChunk = 1 << 18, kPeriod = 251;
  std::vector<uint8_t> pattern(kChunk + kPeriod);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i % kPeriod);
  timeval tv{timeout_s, 0};
  size_t received = 0;
  std::thread server([&] {
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(kChunk);
    for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0; received += size_t(n))
      if (std::memcmp(buf.data(), pattern.data() + received % kPeriod, size_t(n)) != 0) break;
    ::close(c);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(TunLoopback::kServerPort);
  std::memcpy(&a.sin_addr, TunLoopback::kServer, 4);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    for (size_t sent = 0; sent < bytes;) {
      ssize_t n = ::send(fd, pattern.data() + sent % kPeriod, std::min(kChunk, bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
  }
  server.join();
  if (fd >= 0) ::close(fd);
  return received;
}

}  // namespace corvex::testing
