#include "health.h"

#include <boost/asio.hpp>
#include <mutex>

namespace zt {

namespace {

std::mutex healthMu;
// At start-up only Stale is set and no probe time is known.
healthSnapshot stored{.Stale = true};

}  // namespace

void setHealth(const healthSnapshot& s, HealthClock::time_point now) {
  std::lock_guard lk(healthMu);
  stored = s;
  stored.checked = now;
}

healthSnapshot currentHealth(HealthClock::time_point now) {
  std::lock_guard lk(healthMu);
  if (!stored.checked || now - *stored.checked > healthStaleAfter) return healthSnapshot{.Stale = true};
  return stored;
}

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Runs the context until its work is done or the deadline passes; on a time-out the socket is closed
// and the cancelled operations are drained so that no handler outlives the caller's frame.
bool runUntil(asio::io_context& io, asio::ip::tcp::socket& sock, HealthClock::time_point deadline) {
  io.restart();
  io.run_until(deadline);
  if (io.stopped()) return true;
  error_code ignored;
  sock.close(ignored);
  io.restart();
  io.run();
  return false;
}

}  // namespace

bool proxyOK(std::chrono::milliseconds timeout, std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  error_code ec = asio::error::would_block;
  sock.async_connect({asio::ip::address_v4::loopback(), port}, [&](const error_code& e) { ec = e; });
  if (!runUntil(io, sock, HealthClock::now() + timeout) || ec) return false;

  auto deadline = HealthClock::now() + timeout;
  std::string req = std::string("GET ") + healthProbeURL + " HTTP/1.0\r\nHost: x\r\n\r\n";
  char buf[64];
  std::size_t got = 0;
  asio::async_write(sock, asio::buffer(req), [&](const error_code&, std::size_t) {
    sock.async_read_some(asio::buffer(buf), [&](const error_code&, std::size_t n) { got = n; });
  });
  runUntil(io, sock, deadline);
  error_code ignored;
  sock.close(ignored);
  return got > 0;
}

}  // namespace zt
