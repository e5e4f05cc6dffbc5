// Blocking helpers over the engine's async Stream and PacketConn, for tests running an io_context on
// background threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/outbound.h"

namespace corvex::wg::testing {

using boost::system::error_code;

inline std::pair<error_code, std::unique_ptr<Stream>> Dial(Outbound& out, Executor ex, const std::string& ip,
                                                           uint16_t port) {
  std::promise<std::pair<error_code, std::unique_ptr<Stream>>> done;
  Destination d;
  d.ip = boost::asio::ip::make_address(ip);
  d.port = port;
  out.DialTcp(d, ex, [&](error_code ec, std::unique_ptr<Stream> s) { done.set_value({ec, std::move(s)}); });
  return done.get_future().get();
}

inline error_code WriteAll(Stream& s, const void* data, size_t n) {
  std::promise<error_code> done;
  s.AsyncWrite(boost::asio::buffer(data, n), [&](error_code ec, size_t) { done.set_value(ec); });
  return done.get_future().get();
}

inline std::pair<error_code, size_t> ReadSome(Stream& s, void* data, size_t n) {
  std::promise<std::pair<error_code, size_t>> done;
  s.AsyncReadSome(boost::asio::buffer(data, n), [&](error_code ec, size_t got) { done.set_value({ec, got}); });
  return done.get_future().get();
}

// Reads until end of stream or error; returns what arrived and the final error (eof on a clean end).
inline std::pair<error_code, std::string> ReadToEnd(Stream& s, size_t limit = 1 << 20) {
  std::string out;
  std::vector<char> buf(65536);
  for (;;) {
    auto [ec, n] = ReadSome(s, buf.data(), buf.size());
    out.append(buf.data(), n);
    if (ec || out.size() > limit) return {ec, out};
  }
}

}  // namespace corvex::wg::testing
