// Linux TUN on /dev/net/tun (IFF_TUN | IFF_NO_PI): one read or write per packet. Addresses and MTU are
// set with ioctls in the network namespace of the thread that opens the device; routes are left to
// whoever owns the namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "tun/tun_device.h"

namespace corvex::tun {
namespace {

// linux/ipv6.h's request for SIOCSIFADDR on an AF_INET6 socket (that header clashes with netinet/in.h).
struct In6Ifreq {
  struct in6_addr ifr6_addr;
  uint32_t ifr6_prefixlen;
  int ifr6_ifindex;
};

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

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
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), &sin->sin_addr) != 1) return "bad address " + ip;
  if (ioctl(s.get(), SIOCSIFADDR, &ifr) < 0) return Errno("set address " + ip);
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
    Release();
  }

  std::string Open(const TunConfig& config) override {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return Errno("open /dev/net/tun");
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct ifreq ifr {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, config.name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd_, TUNSETIFF, &ifr) < 0) return Fail(Errno("create tun " + config.name));
    name_ = ifr.ifr_name;
    for (const auto& a : config.addresses) {
      auto slash = a.find('/');
      std::string ip = a.substr(0, slash);
      bool v6 = ip.find(':') != std::string::npos;
      int bits = slash == std::string::npos ? (v6 ? 128 : 32) : std::atoi(a.c_str() + slash + 1);
      std::string err = v6 ? SetV6(name_, ip, bits) : SetV4(name_, ip, bits);
      if (!err.empty()) return Fail(err);
    }
    std::string err = SetMtuAndUp(name_, config.mtu);
    return err.empty() ? "" : Fail(err);
  }

  std::string Name() const override { return name_; }

  size_t Read(uint8_t* buf, size_t size, Offload* off) override {
    if (off) *off = Offload{};
    for (;;) {
      if (closed_) return 0;
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return 0;
      if (closed_ || (fds[1].revents & POLLIN)) return 0;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t n = ::read(fd_, buf, size);
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return 0;
    }
  }

  bool Write(const uint8_t* data, size_t size, const Offload& off) override {
    if (off.gso != Offload::Gso::kNone || off.needs_csum) return false;
    int fd = closed_ ? -1 : fd_;
    return fd >= 0 && ::write(fd, data, size) == static_cast<ssize_t>(size);
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
  }

  void Release() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
    fd_ = wake_ = -1;
  }

 private:
  std::string Fail(const std::string& err) {
    Close();
    return err;
  }

  int fd_ = -1;
  int wake_ = -1;
  std::string name_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<TunDevice> MakeTunDevice() { return std::make_unique<LinuxTun>(); }

}  // namespace corvex::tun
