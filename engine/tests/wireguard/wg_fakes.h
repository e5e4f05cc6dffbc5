// Two WireGuard devices in memory: a fake clock, a fake network that queues datagrams between them,
// and sinks that collect what each device delivers.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "wireguard/device.h"

namespace corvex::wg::testing {

class FakeClock : public Clock {
 public:
  TimePoint Now() override { return now; }
  std::chrono::nanoseconds WallNow() override { return std::chrono::nanoseconds(1'700'000'000'000'000'000) + now; }
  TimePoint now{std::chrono::hours(1)};
};

struct Datagram {
  UdpEndpoint from, to;
  std::vector<uint8_t> bytes;
};

class FakeNetwork;

class FakeTransport : public Transport {
 public:
  FakeTransport(FakeNetwork& net, UdpEndpoint self) : net_(net), self_(self) {}
  void Send(const UdpEndpoint& to, Bytes datagram) override;

 private:
  FakeNetwork& net_;
  UdpEndpoint self_;
};

class CollectSink : public PacketSink {
 public:
  void Deliver(MutBytes p) override { packets.emplace_back(p.begin(), p.end()); }
  std::vector<std::vector<uint8_t>> packets;
};

// A sink for devices on real sockets: packets arrive on other threads, the test waits for them.
class WaitSink : public PacketSink {
 public:
  void Deliver(MutBytes p) override {
    std::lock_guard lock(mu_);
    packets_.emplace_back(p.begin(), p.end());
    cv_.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return packets_.size() >= n; });
  }
  std::vector<uint8_t> At(size_t i) {
    std::lock_guard lock(mu_);
    return packets_.at(i);
  }
  std::vector<std::vector<uint8_t>> Packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> packets_;
};

class FakeNetwork {
 public:
  void Attach(const UdpEndpoint& at, Device* dev) { devices_[at] = dev; }
  void Push(Datagram d) {
    if (!drop_all) queue.push_back(std::move(d));
    sent++;
  }
  // Delivers queued datagrams (and what they cause) until the network is quiet; returns how many.
  int Pump() {
    int n = 0;
    while (!queue.empty() && n < 10000) {
      Datagram d = std::move(queue.front());
      queue.pop_front();
      if (tap) tap(d);
      auto it = devices_.find(d.to);
      if (it != devices_.end()) it->second->ReceiveDatagram(d.bytes, d.from);
      ++n;
    }
    return n;
  }
  std::deque<Datagram> queue;
  std::function<void(const Datagram&)> tap;
  bool drop_all = false;
  int sent = 0;

 private:
  std::map<UdpEndpoint, Device*> devices_;
};

inline void FakeTransport::Send(const UdpEndpoint& to, Bytes datagram) {
  net_.Push(Datagram{self_, to, std::vector<uint8_t>(datagram.begin(), datagram.end())});
}

// An IPv4 packet of `payload` bytes (header without options; checksum not needed by the device).
inline std::vector<uint8_t> Ipv4Packet(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, size_t payload,
                                       uint8_t fill = 0xab) {
  std::vector<uint8_t> p(20 + payload, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>((20 + payload) >> 8);
  p[3] = static_cast<uint8_t>(20 + payload);
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  return p;
}

}  // namespace corvex::wg::testing
