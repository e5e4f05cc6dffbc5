// Protocol sniffing over the first bytes a client sends. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvex {

enum class SniffState { kNeedMore, kNo, kYes };

struct SniffResult {
  SniffState state = SniffState::kNo;
  std::string protocol;  // "tls", "http", "dns"
  std::string host;      // SNI or Host header (without port); may be empty for dns
};

// TLS ClientHello (record type 22) with its server_name extension (RFC 6066 section 3).
SniffResult SniffTls(std::span<const uint8_t> data);
// An HTTP/1.x request line and its Host header.
SniffResult SniffHttp(std::span<const uint8_t> data);
// A DNS query message: a UDP payload, or a TCP stream with its two-byte length prefix.
SniffResult SniffDns(std::span<const uint8_t> data, bool tcp);
// Runs the enabled sniffers (empty list = all); kNeedMore while any of them still could match.
SniffResult SniffStream(std::span<const uint8_t> data, const std::vector<std::string>& enabled);

}  // namespace corvex
