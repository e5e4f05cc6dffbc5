// Tunnel health: the last probe result that the status call reports, and the local proxy probe.
// The snapshot lives under the health lock, held only to copy fields; nothing else is locked inside
// it except the log lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zt {

using HealthClock = std::chrono::steady_clock;

// Public HTTP 204 checks and the engine's fixed local addresses (they match the engine template).
inline constexpr const char* healthProbeURL = ZT_PROBE_URL;
inline constexpr const char* fallbackProbeURL = ZT_FALLBACK_PROBE_URL;
inline constexpr const char* clashAPIBase = "http://127.0.0.1:9090";
inline constexpr std::uint16_t mixedProxyPort = 2080;

// A snapshot older than this is handed out as a stale, zeroed copy.
inline constexpr std::chrono::seconds healthStaleAfter{45};

struct healthSnapshot {
  bool OK = false;
  std::int64_t DelayMS = 0;
  bool Stale = false;
  std::string State;  // "up", "pending", "down"; empty in a stale copy
  std::string Reason;
  double ElapsedSec = 0;
  std::optional<HealthClock::time_point> checked;  // when stored; none before the first probe
};

// Stores the snapshot's fields and stamps `checked` with `now`.
void setHealth(const healthSnapshot& s, HealthClock::time_point now = HealthClock::now());
// A copy of the stored snapshot, or a stale zeroed one when none was stored or it is over 45 s old.
healthSnapshot currentHealth(HealthClock::time_point now = HealthClock::now());

// True when the engine's mixed inbound on 127.0.0.1:`port` answers at least one byte to a proxy GET of
// the probe URL within `timeout` (connect, then the rest of the exchange, each bounded by it).
bool proxyOK(std::chrono::milliseconds timeout, std::uint16_t port = mixedProxyPort);

}  // namespace zt
