// The tunnel: the parameters the remote service hands out for this device, and the process-wide tunnel
// state record that the status call, the health monitor, the watchdog, the learner and the start, stop
// and repair sequences share. Every field of `tunnelState` lives under its own lock; only the log lock
// may be taken inside it. `wgTunnelParams` holds the lock across the registration call (bounded by the
// service client's 15 s time-out), so readers of the state may wait that long; the status call instead
// reads the copy published when the lock was last released.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace zt {

struct gameEntry;  // one game of a game list, defined with the game rules

using TunnelClock = std::chrono::steady_clock;

// Parameters older than this are registered again; the game list cache has the same life.
inline constexpr std::chrono::seconds tunnelCacheTTL{600};

// A relay node as the service names it.
struct nodeInfo {
  std::string name;
  std::string region;
  std::string endpoint;
};

// Tunnel parameters: the "wg" member of the service's registration answer.
struct wgConfig {
  struct endpointAddr {
    std::string host;  // name or literal address, as sent
    std::int64_t port = 0;
  };
  std::string WGIP;                     // "wg_ip": the device's tunnel address (used as a /32)
  std::string PeerPublicKey;            // "peer_public_key": the relay's key, Base64
  endpointAddr Endpoint;                // "endpoint": {"host", "port"}
  std::int64_t MTU = 0;                 // "mtu": carried only
  std::int64_t Keepalive = 0;           // "keepalive": 0 or less means 25 where used
  std::vector<std::string> AllowedIPs;  // "allowed_ips"
  bool Enabled = false;                 // "enabled": false = the service switched the tunnel off
  bool Local = false;                   // offline test mode only; never read from or written to JSON
};

// Parameters are shared read-only between the cache and whoever was handed them.
using wgConfigPtr = std::shared_ptr<const wgConfig>;

// Decodes a "wg" member leniently the way the service's wire form reads: absent members stay empty;
// a member of the wrong JSON type is an error naming it.
Result<wgConfig> wgConfigFromJSON(const nlohmann::json& j);

struct tunnelState {
  std::mutex mu;  // the tunnel state lock: guards every field below
  bool wgReady = false;
  std::string wgError;   // "" when none
  std::string chanMode;  // "wg", "direct", or "" when stopped
  std::string runMode;   // mode string of the running engine session; "" otherwise
  std::optional<TunnelClock::time_point> readyAt;
  wgConfigPtr cachedParams;
  TunnelClock::time_point cachedParamsAt{};
  bool cachedGamesHeld = false;  // a list is held (an empty list the service sent counts)
  std::vector<gameEntry> cachedGames;
  nodeInfo cachedNode;
  TunnelClock::time_point cachedGamesAt{};
  std::string cachedFrom;  // the service base both caches came from: another base misses them
  std::string token;       // the session token (a secret: never logged)
};

// The one process-wide record, created empty at start-up.
tunnelState& tunnel();

// Holds the tunnel state lock. Releasing it publishes the status fields (statusSnapshot), so every
// writer of the record takes the lock through this guard.
class tunnelLock {
 public:
  tunnelLock();
  ~tunnelLock();
  tunnelLock(const tunnelLock&) = delete;
  tunnelLock& operator=(const tunnelLock&) = delete;

 private:
  std::unique_lock<std::mutex> lk_;
};

// Changes wgReady, wgError and readyAt. The caller holds the tunnel state lock.
void setWG(bool ready, const std::string& text, TunnelClock::time_point now = TunnelClock::now());

struct tunnelSnapshot {
  bool wgReady = false;
  std::string wgError;
  std::string chanMode;
  std::string runMode;
};
// The four status fields, read under the lock.
tunnelSnapshot snapshot();
// The four status fields without waiting: read at once when the lock is free, else as the holder before
// the current one left them. The status call reads this, since the lock may be held across a
// registration call.
tunnelSnapshot statusSnapshot();

// Seconds since readyAt, or -1 when not ready; read under the lock.
double readyElapsed(TunnelClock::time_point now = TunnelClock::now());

// Stores the session token under the lock; a different token first empties both caches.
void setToken(const std::string& token);

// Obtains the tunnel parameters for a start: offline stand-in, cache (600 s) or a registration of this
// process's public key. Takes the tunnel state lock itself and holds it to the end; records the outcome
// with setWG. None when there are no usable parameters.
wgConfigPtr wgTunnelParams(TunnelClock::time_point now = TunnelClock::now());

// Cuts an error text to its first 120 bytes (a multi-byte character may be split; the JSON writer
// replaces the broken tail on output).
std::string cutErrorText(const std::string& text);

// Returns a copy of the document with the engine's WireGuard endpoint "wg-ep" first among its endpoints,
// built from the parameters and this process's private key. On an error, and for the offline stand-in,
// the document comes back unchanged.
struct endpointResult {
  nlohmann::json doc;
  std::optional<Error> err;
};
endpointResult buildWGEndpoint(const nlohmann::json& doc, const wgConfigPtr& params);
// Why the engine endpoint or the kernel tunnel cannot use `p`: the relay key must be 32 bytes of Base64,
// the tunnel address an IP address, the endpoint host free of control characters and blanks.
std::optional<Error> unusableTunnelParams(const wgConfig& p);

}  // namespace zt
