// Wire layout of the four WireGuard messages (all integers little endian) and the protocol's constants.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>

#include "wireguard/crypto.h"

namespace corvex::wg {

enum MessageType : uint8_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kTransport = 4 };

inline constexpr size_t kInitiationSize = 148;      // type4 sender4 ephemeral32 static48 timestamp28 mac1 mac2
inline constexpr size_t kResponseSize = 92;         // type4 sender4 receiver4 ephemeral32 empty16 mac1 mac2
inline constexpr size_t kCookieReplySize = 64;      // type4 receiver4 nonce24 cookie32
inline constexpr size_t kTransportHeaderSize = 16;  // type4 receiver4 counter8
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kTagSize;
inline constexpr size_t kPaddingMultiple = 16;

// Offsets of mac1 and mac2 within a handshake message of the given size.
constexpr size_t Mac1Offset(size_t size) { return size - 32; }
constexpr size_t Mac2Offset(size_t size) { return size - 16; }

// Timing and limits of the protocol (whitepaper section 6 and wireguard-go's constants).
using namespace std::chrono_literals;
inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);
inline constexpr auto kRekeyAfterTime = std::chrono::nanoseconds(120s);
inline constexpr auto kRejectAfterTime = std::chrono::nanoseconds(180s);
inline constexpr auto kRekeyAttemptTime = std::chrono::nanoseconds(90s);
inline constexpr auto kRekeyTimeout = std::chrono::nanoseconds(5s);
inline constexpr auto kKeepaliveTimeout = std::chrono::nanoseconds(10s);
inline constexpr auto kCookieRefreshTime = std::chrono::nanoseconds(120s);
inline constexpr auto kHandshakeInitiationRate = std::chrono::nanoseconds(20ms);
inline constexpr int kMaxTimerHandshakes = 90 / 5;
inline constexpr int kRekeyTimeoutJitterMaxMs = 334;

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t LoadLe64(const uint8_t* p) { return uint64_t(LoadLe32(p)) | uint64_t(LoadLe32(p + 4)) << 32; }
inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  StoreLe32(p, static_cast<uint32_t>(v));
  StoreLe32(p + 4, static_cast<uint32_t>(v >> 32));
}
// The message header: type byte followed by three zero bytes.
inline void StoreType(uint8_t* p, MessageType t) {
  p[0] = t;
  p[1] = p[2] = p[3] = 0;
}

}  // namespace corvex::wg
