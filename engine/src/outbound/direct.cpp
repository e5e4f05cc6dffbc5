/*
 * Connects TCP sockets and opens UDP ones straight from this machine. Both paths keep one order:
 * open the socket, protect it, pin it to the configured interface if one is named, and only then
 * connect it or hand it out. A failed protect is logged once and the work goes on, while a failed
 * pin ends the call. TCP results arrive through the handler, UDP ones as the return value.
 */
#include "outbound/direct.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/asio_stream.h"
#include "outbound/bind_interface.h"

namespace corvex {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(10);

class DirectOutbound : public Outbound {
 public:
  DirectOutbound(EngineContext& ctx, const DirectOutboundOptions& o)
      : ctx_(ctx), tag_(o.tag), iface_(o.bind_interface) {}
  const std::string& Tag() const override { return tag_; }
  std::string Kind() const override { return "direct"; }
  std::string ClashType() const override { return "Direct"; }
  void Close() override { closed_ = true; }

  void DialTcp(const Destination& dest, Executor ex, DialHandler handler) override {
    // No name is resolved here, so a destination without an IP fails as host_not_found. Early
    // failures are posted to the executor, so the handler never runs inside DialTcp itself.
    if (closed_ || !dest.ip) {
      error_code ec = closed_ ? error_code(asio::error::operation_aborted) : error_code(asio::error::host_not_found);
      return asio::post(ex, [handler, ec] { handler(ec, nullptr); });
    }
    auto socket = std::make_shared<asio::ip::tcp::socket>(ex);
    asio::ip::tcp::endpoint target(*dest.ip, dest.port);
    error_code ec;
    socket->open(target.protocol(), ec);
    if (!ec) Protect(socket->native_handle(), target.address().is_v6());
    if (!ec && !iface_.empty()) {
      std::string why = BindSocketToInterface(socket->native_handle(), target.address().is_v6(), iface_);
      if (!why.empty()) {
        ctx_.log().Log(LogLevel::kWarn, "outbound/direct[" + tag_ + "]: " + why);
        ec = asio::error::access_denied;
      }
    }
    if (ec) return asio::post(ex, [handler, ec] { handler(ec, nullptr); });
    auto timer = std::make_shared<asio::steady_timer>(ex, kDialTimeout);
    // On expiry this cancels the pending connect, which then completes with operation_aborted.
    // When the connect finishes first it cancels the timer, `tec` is set and the socket is left
    // alone.
    timer->async_wait([socket](error_code tec) {
      if (!tec) socket->cancel();
    });
    socket->async_connect(target, [socket, timer, handler](error_code cec) {
      // An abort seen once the expiry has passed is put down to the timer: aborted at 10 s reports
      // timed_out, while a refusal at 1 s keeps its own code.
      bool timed_out =
          cec == asio::error::operation_aborted && timer->expiry() <= asio::steady_timer::clock_type::now();
      timer->cancel();
      if (cec) return handler(timed_out ? make_error_code(asio::error::timed_out) : cec, nullptr);
      socket->set_option(asio::ip::tcp::no_delay(true), cec);
      handler(error_code(), std::make_unique<TcpStream>(std::move(*socket)));
    });
  }

  Result<std::unique_ptr<PacketConn>> ListenUdp(Executor ex) override {
    asio::ip::udp::socket socket(ex);
    error_code ec;
    socket.open(asio::ip::udp::v6(), ec);
    // With v6_only off this one socket carries IPv4 too, as ::ffff:a.b.c.d.
    if (!ec) socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0), ec);
    if (ec) {  // no IPv6 on this machine: IPv4 only
      error_code ignore;
      socket.close(ignore);
      ec = {};
      socket.open(asio::ip::udp::v4(), ec);
      if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    }
    if (!ec) Protect(socket.native_handle(), socket.local_endpoint(ec).address().is_v6());
    if (!ec && !iface_.empty()) {
      std::string why =
          BindSocketToInterface(socket.native_handle(), socket.local_endpoint(ec).address().is_v6(), iface_);
      if (!why.empty()) return Error{why};
    }
    if (ec) return Error{"listen udp: " + ec.message()};
    return std::unique_ptr<PacketConn>(new UdpPacketConn(std::move(socket)));
  }

 private:
  // A socket left unprotected would loop back into the engine's own TUN; the dial still goes on.
  void Protect(std::intptr_t handle, bool v6) {
    // exchange returns the old value, so just the first failure logs, even with concurrent dials;
    // a successful Protect leaves the flag untouched.
    if (std::string why = ctx_.Protect(handle, v6); !why.empty() && !protect_warned_.exchange(true))
      ctx_.log().Log(LogLevel::kWarn, "outbound/direct[" + tag_ + "]: " + why);
  }

  EngineContext& ctx_;
  std::string tag_, iface_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> protect_warned_{false};
};

}  // namespace

KindConstructor<Outbound> DirectOutboundConstructor() {
  // The cast is unchecked: `o` must really be a DirectOutboundOptions.
  return [](EngineContext& ctx, const TypedOptions& o) -> Result<std::unique_ptr<Outbound>> {
    return std::unique_ptr<Outbound>(new DirectOutbound(ctx, static_cast<const DirectOutboundOptions&>(o)));
  };
}

}  // namespace corvex
