// DNS over TCP (RFC 1035 section 4.2.2): each message on the stream is preceded by its length in two
// bytes, most significant first. The framing serves both the TCP transport to a server and the
// hijacked DNS connections of clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/resolver.h"
#include "engine/stream.h"

namespace corvex {

constexpr size_t kDnsTcpPrefix = 2;

// `message` with its length prefix; the caller keeps messages within 65535 bytes.
std::vector<uint8_t> DnsTcpFrame(std::span<const uint8_t> message);
// The message length a frame's prefix announces.
size_t DnsTcpLength(const uint8_t (&prefix)[kDnsTcpPrefix]);

// Answers the client's framed queries through `resolver`, one at a time, until the client closes or
// sends a length too short for a DNS header; then closes the client. `resolver` outlives the session.
void ServeDnsOverTcp(Resolver& resolver, std::unique_ptr<Stream> client);

}  // namespace corvex
