// Linux TUN on /dev/net/tun (IFF_TUN | IFF_NO_PI, IFF_MULTI_QUEUE when more than one queue is asked
// for: one descriptor per queue): one read or write per packet. Addresses and MTU are
// set with ioctls in the network namespace of the thread that opens the device; routes are left to
// whoever owns the namespace.
//
// With offloads (IFF_VNET_HDR, TUNSETOFFLOAD of checksum and TSO) every packet is prefixed by a
// virtio-net header, and the kernel hands over TCP super-segments of up to 64 KiB with partial
// checksums instead of segmenting them first. The descriptor is non-blocking: Read polls only after a
// read found the queue empty, so a burst is taken with one system call per packet and no wake-up in
// between. Write keeps no state (the header lives on its stack), so any thread may call it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tun/offload.h"
#include "tun/tun_device.h"

namespace corvex::tun {
namespace {

// linux/ipv6.h's request for SIOCSIFADDR on an AF_INET6 socket (that header clashes with netinet/in.h).
struct In6Ifreq {
  // The kernel reads this struct as raw bytes, so field order and widths must stay as its request
  // lays them out.
  struct in6_addr ifr6_addr;
  uint32_t ifr6_prefixlen;
  int ifr6_ifindex;
};

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Owns a control socket for one setup step, so each early error return in the helpers below still
// closes it. Copying is disabled because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string SetV4(const std::string& name, const std::string& ip, int bits) {
  Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
  if (s.get() < 0) return Errno("socket");
  struct ifreq ifr {};
  // Copying at most IFNAMSIZ - 1 bytes into the zeroed struct keeps the name terminated; a longer
  // one is cut.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), &sin->sin_addr) != 1) return "bad address " + ip;
  if (ioctl(s.get(), SIOCSIFADDR, &ifr) < 0) return Errno("set address " + ip);
  // The address goes in first because setting it makes the kernel pick a default mask, which this
  // one then replaces. For 30 bits the shift is by 2, giving 0xFFFFFFFC or 255.255.255.252. Zero
  // bits is handled apart, since shifting a 32-bit value by 32 is undefined.
  sin->sin_addr.s_addr = bits == 0 ? 0 : htonl(~uint32_t(0) << (32 - bits));
  if (ioctl(s.get(), SIOCSIFNETMASK, &ifr) < 0) return Errno("set netmask");
  return "";
}

std::string SetV6(const std::string& name, const std::string& ip, int bits) {
  Fd s(::socket(AF_INET6, SOCK_DGRAM, 0));
  if (s.get() < 0) return Errno("socket");
  In6Ifreq req{};
  if (inet_pton(AF_INET6, ip.c_str(), &req.ifr6_addr) != 1) return "bad address " + ip;
  req.ifr6_prefixlen = static_cast<uint32_t>(bits);
  // Unlike the IPv4 requests, this one names the interface by index and carries the prefix length
  // itself, so one ioctl is enough.
  req.ifr6_ifindex = static_cast<int>(if_nametoindex(name.c_str()));
  if (ioctl(s.get(), SIOCSIFADDR, &req) < 0) return Errno("set address " + ip);
  return "";
}

std::string SetMtuAndUp(const std::string& name, int mtu) {
  Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
  if (s.get() < 0) return Errno("socket");
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  if (ioctl(s.get(), SIOCSIFMTU, &ifr) < 0) return Errno("set mtu");
  // The MTU and the flags share a union inside ifreq, so the flags have to be fetched after the
  // MTU is set and before the new bits are added.
  if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) < 0) return Errno("get flags");
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(s.get(), SIOCSIFFLAGS, &ifr) < 0) return Errno("bring up");
  return "";
}

class LinuxTun : public TunDevice {
 public:
  // The owner joins its reader thread before destroying the device, so the descriptors can go here.
  ~LinuxTun() override {
    Close();
    for (int& fd : fds_) Release(fd);
    Release(wake_);
  }

  std::string Open(const TunConfig& config) override {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Errno("eventfd");
    // Without offloads or queues here, start over with less: the interface goes with its descriptors.
    int queues = std::clamp(config.queues, 1, 16);
    std::string err = "no attempt";
    for (bool offload : {config.offload, false}) {
      for (int n : {queues, 1}) {
        err = Create(config.name, offload, n);
        if (err.empty()) break;
        for (int& fd : fds_) Release(fd);
        fds_.clear();
      }
      if (err.empty()) {
        offload_ = offload;
        break;
      }
      if (!config.offload) break;
    }
    if (!err.empty()) return Fail(err);
    for (const auto& a : config.addresses) {
      auto slash = a.find('/');
      std::string ip = a.substr(0, slash);
      bool v6 = ip.find(':') != std::string::npos;
      int bits = slash == std::string::npos ? (v6 ? 128 : 32) : std::atoi(a.c_str() + slash + 1);
      err = v6 ? SetV6(name_, ip, bits) : SetV4(name_, ip, bits);
      if (!err.empty()) return Fail(err);
    }
    err = SetMtuAndUp(name_, config.mtu);
    return err.empty() ? "" : Fail(err);
  }

  std::string Name() const override { return name_; }

  bool Offloading() const override { return offload_; }

  size_t Queues() const override { return std::max<size_t>(fds_.size(), 1); }

  size_t Read(uint8_t* buf, size_t size, Offload* off) override { return ReadQueue(0, buf, size, off); }

  size_t ReadQueue(size_t queue, uint8_t* buf, size_t size, Offload* off) override {
    if (queue >= fds_.size()) return 0;
    int fd = fds_[queue];
    for (;;) {
      if (closed_) return 0;
      uint8_t header[kVirtioHeaderSize];
      struct iovec iov[2] = {{header, sizeof header}, {buf, size}};
      ssize_t n = offload_ ? ::readv(fd, iov, 2) : ::read(fd, buf, size);
      if (n < 0 && errno == EAGAIN) {
        if (!Wait(fd)) return 0;
        continue;
      }
      if (n < 0 && errno != EINTR) return 0;
      if (n <= 0) continue;
      if (!offload_) {
        if (off) *off = Offload{};
        return static_cast<size_t>(n);
      }
      size_t got = std::min(static_cast<size_t>(n), sizeof header + size) - sizeof header;
      if (size_t(n) > sizeof header && Accept(header, buf, got, off)) return got;
    }
  }

  bool Write(const uint8_t* data, size_t size, const Offload& off) override { return WriteQueue(0, data, size, off); }

  bool WriteQueue(size_t queue, const uint8_t* data, size_t size, const Offload& off) override {
    int fd = closed_ || fds_.empty() ? -1 : fds_[queue % fds_.size()];
    if (fd < 0) return false;
    if (!offload_) {
      if (off.gso != Offload::Gso::kNone || off.needs_csum) return false;
      return ::write(fd, data, size) == static_cast<ssize_t>(size);
    }
    uint8_t header[kVirtioHeaderSize];
    EncodeVirtioHeader(off, header);
    struct iovec iov[2] = {{header, sizeof header}, {const_cast<uint8_t*>(data), size}};
    return ::writev(fd, iov, 2) == static_cast<ssize_t>(sizeof header + size);
  }

  void Close() override {
    // The exchange lets just the first call signal. The descriptors stay open here because the
    // reader may still be inside poll or read on them; Release closes them from the destructor.
    if (closed_.exchange(true)) return;
    if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
  }

 private:
  static void Release(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Opens `queues` descriptors of one interface, with the virtio-net header and offloads if asked;
  // any of their ioctls failing fails the whole.
  std::string Create(const std::string& name, bool offload, int queues) {
    for (int q = 0; q < queues; ++q) {
      int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return Errno("open /dev/net/tun");
      fds_.push_back(fd);
      struct ifreq ifr {};
      ifr.ifr_flags =
          static_cast<short>(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0) | (queues > 1 ? IFF_MULTI_QUEUE : 0));
      std::strncpy(ifr.ifr_name, q == 0 ? name.c_str() : name_.c_str(), IFNAMSIZ - 1);
      if (ioctl(fd, TUNSETIFF, &ifr) < 0) return Errno("create tun " + name);
      name_ = ifr.ifr_name;
    }
    if (!offload) return "";
    int header = kVirtioHeaderSize, little_endian = 1;
    int fd = fds_.front();
    if (ioctl(fd, TUNSETVNETHDRSZ, &header) < 0) return Errno("set virtio-net header size");
    if (ioctl(fd, TUNSETVNETLE, &little_endian) < 0) return Errno("set little-endian virtio-net header");
    if (ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) < 0)
      return Errno("set offloads");
    return "";
  }

  // Waits until the device has a packet; false once closed or failed.
  bool Wait(int fd) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    return !closed_ && !(fds[1].revents & POLLIN) && !(fds[0].revents & (POLLERR | POLLHUP | POLLNVAL));
  }

  // Takes in a packet read after its virtio-net header: true to hand it over. A caller that passes no
  // `off` gets complete checksums and no super-segment (which it could not tell from a packet).
  static bool Accept(const uint8_t* header, uint8_t* buf, size_t size, Offload* off) {
    Offload o;
    if (!DecodeVirtioHeader(header, std::span<const uint8_t>(buf, size), &o)) return false;
    if (off) {
      *off = o;
      return true;
    }
    return o.gso == Offload::Gso::kNone && CompleteChecksum(std::span<uint8_t>(buf, size), o);
  }

  // Marks the device closed after a failed setup step, so Read and Write refuse; the descriptors
  // wait for the destructor.
  std::string Fail(const std::string& err) {
    Close();
    return err;
  }

  std::vector<int> fds_;  // one per queue
  int wake_ = -1;
  bool offload_ = false;
  std::string name_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<TunDevice> MakeTunDevice() { return std::make_unique<LinuxTun>(); }

}  // namespace corvex::tun
