// Pieces for tests and benchmarks that run the TUN inbound against a namespace they create: a TUN device
// opened inside that namespace, a route table made there, and a small dispatcher standing in for the
// engine's router (the relay's tunnel network -> the WireGuard endpoint, anything else -> direct).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/dispatcher.h"
#include "engine/outbound.h"
#include "tun/route_table.h"
#include "tun/tun_device.h"

namespace corvex::testing {

using boost::system::error_code;
namespace asio = boost::asio;

// Runs `body` on a thread inside network namespace `ns`; false when the namespace cannot be entered.
inline bool RunInNamespace(const std::string& ns, const std::function<void()>& body) {
  bool entered = false;
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (entered) body();
  });
  t.join();
  return entered;
}

// The route table of namespace `ns` (its netlink socket is opened there).
inline std::unique_ptr<tun::RouteTable> RouteTableIn(const std::string& ns) {
  std::unique_ptr<tun::RouteTable> table;
  RunInNamespace(ns, [&] { table = tun::MakeRouteTable(); });
  return table;
}

// A TUN device created inside another network namespace (only the creating thread enters it).
class NamespacedTun : public tun::TunDevice {
 public:
  explicit NamespacedTun(std::string ns) : ns_(std::move(ns)), inner_(tun::MakeTunDevice()) {}
  std::string Open(const tun::TunConfig& config) override {
    std::string err;
    if (!RunInNamespace(ns_, [&] { err = inner_->Open(config); })) err = "cannot enter namespace " + ns_;
    return err;
  }
  std::string Name() const override { return inner_->Name(); }
  void InDeviceNamespace(const std::function<void()>& fn) override { RunInNamespace(ns_, fn); }
  bool Offloading() const override { return inner_->Offloading(); }
  size_t Queues() const override { return inner_->Queues(); }
  size_t ReadQueue(size_t q, uint8_t* b, size_t n, tun::Offload* off) override {
    return inner_->ReadQueue(q, b, n, off);
  }
  bool WriteQueue(size_t q, const uint8_t* d, size_t n, const tun::Offload& off) override {
    return inner_->WriteQueue(q, d, n, off);
  }
  size_t Read(uint8_t* b, size_t n, tun::Offload* off) override { return inner_->Read(b, n, off); }
  bool Write(const uint8_t* d, size_t n, const tun::Offload& off) override { return inner_->Write(d, n, off); }
  void Close() override { inner_->Close(); }

 private:
  std::string ns_;
  std::unique_ptr<tun::TunDevice> inner_;
};

class AsioStream : public Stream {
 public:
  explicit AsioStream(asio::ip::tcp::socket s) : s_(std::move(s)), ex_(s_.get_executor()) {}
  Executor executor() const override { return ex_; }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void AsyncWrite(asio::const_buffer b, IoHandler h) override { asio::async_write(s_, b, std::move(h)); }
  void ShutdownWrite() override {
    error_code ec;
    s_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  void Close() override {
    error_code ec;
    s_.close(ec);
  }

 private:
  asio::ip::tcp::socket s_;
  Executor ex_;
};

// Copies one direction until end of stream, then half-closes the other side.
void Pump(std::shared_ptr<Stream> from, std::shared_ptr<Stream> to) {
  auto buf = std::make_shared<std::array<char, 16384>>();
  from->AsyncReadSome(asio::buffer(*buf), [from, to, buf](error_code ec, size_t n) {
    if (ec) {
      if (ec == asio::error::eof)
        to->ShutdownWrite();
      else
        from->Close(), to->Close();
      return;
    }
    to->AsyncWrite(asio::buffer(buf->data(), n), [from, to, buf](error_code wec, size_t) {
      if (wec) return from->Close(), to->Close();
      Pump(from, to);
    });
  });
}

class TestDispatcher : public Dispatcher {
 public:
  TestDispatcher(asio::io_context& io, Outbound& wg, asio::ip::network_v4 tunnel) : io_(io), wg_(wg), tunnel_(tunnel) {}

  void RouteTcp(Metadata meta, std::unique_ptr<Stream> client) override {
    std::shared_ptr<Stream> c(std::move(client));
    auto done = [c](error_code ec, std::unique_ptr<Stream> remote) {
      if (ec) return c->Close();
      std::shared_ptr<Stream> r(std::move(remote));
      Pump(c, r);
      Pump(r, c);
    };
    auto ip = meta.destination.ip->to_v4();
    if (InTunnel(meta)) {
      wg_.DialTcp(meta.destination, c->executor(), done);
      return;
    }
    auto sock = std::make_shared<asio::ip::tcp::socket>(io_);
    sock->async_connect({ip, meta.destination.port}, [sock, done](error_code ec) {
      done(ec, ec ? nullptr : std::make_unique<AsioStream>(std::move(*sock)));
    });
  }
  void DialRouted(Metadata, Executor, RoutedHandler) override {}
  // With `packets`, flows to the tunnel network go into the endpoint as packets.
  PacketRoute PrerouteFlow(Metadata& meta, std::span<const uint8_t>) override {
    if (!packets || !InTunnel(meta)) return {};
    return PacketRoute{wg_.Packets(), tracker.Add(meta, {wg_.Tag()}, "ip_cidr", tunnel_.to_string()), &tracker};
  }
  bool packets = false;
  Tracker tracker;

  // UDP goes through the tunnel only (what the test sends).
  class Flow : public UdpFlow {
   public:
    Flow(std::unique_ptr<PacketConn> conn, std::shared_ptr<UdpReturn> back) : conn_(std::move(conn)), back_(back) {
      Receive();
    }
    void Send(const Destination& to, std::span<const uint8_t> payload) override {
      auto copy = std::make_shared<std::vector<uint8_t>>(payload.begin(), payload.end());
      conn_->AsyncSendTo(asio::buffer(*copy), to, [copy](error_code, size_t) {});
    }
    void Close() override { conn_->Close(); }

   private:
    void Receive() {
      conn_->AsyncReceiveFrom(asio::buffer(buf_), [this](error_code ec, size_t n, const Destination& from) {
        if (ec) return;
        back_->Deliver(from, std::span<const uint8_t>(buf_.data(), n));
        Receive();
      });
    }
    std::unique_ptr<PacketConn> conn_;
    std::shared_ptr<UdpReturn> back_;
    std::array<uint8_t, 2048> buf_;
  };
  std::shared_ptr<UdpFlow> OpenUdp(Metadata, Executor ex, std::shared_ptr<UdpReturn> back) override {
    auto conn = wg_.ListenUdp(ex);
    if (!conn) return nullptr;
    return std::make_shared<Flow>(conn.take(), back);
  }

 private:
  bool InTunnel(const Metadata& meta) const {
    auto ip = meta.destination.ip->to_v4();
    return asio::ip::network_v4(ip, tunnel_.prefix_length()).canonical() == tunnel_.canonical();
  }
  asio::io_context& io_;
  Outbound& wg_;
  asio::ip::network_v4 tunnel_;
};

}  // namespace corvex::testing
