#include "tunnel/tunnel.h"

#include <atomic>
#include <filesystem>

#include "document/game.h"
#include "log.h"
#include "service/worker.h"
#include "settings.h"
#include "tunnel/key.h"

namespace zt {
namespace {

constexpr std::size_t errorTextLimit = 120;

// An entry exactly as old as the limit has already expired.
bool youngerThanTTL(TunnelClock::time_point at, TunnelClock::time_point now) { return now - at < tunnelCacheTTL; }

// Takes no lock itself; the caller must hold t.mu.
void clearCaches(tunnelState& t) {
  t.cachedParams.reset();
  t.cachedParamsAt = {};
  t.cachedGamesHeld = false;
  t.cachedGames.clear();
  t.cachedNode = {};
  t.cachedGamesAt = {};
}

// The offline test mode stands in for the service: the template's own endpoint is used, so only the
// presence of the local file is checked here.
wgConfigPtr offlineParams(const std::string& path, TunnelClock::time_point now) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) {
    setWG(false, "离线配置文件不存在: " + path, now);
    return nullptr;
  }
  logMsg("[WG] 离线模式: 使用本地配置 {} (不请求 Worker)", path);
  setWG(true, "", now);
  auto params = std::make_shared<wgConfig>();
  // Tells buildWGEndpoint to return the document unchanged, so the remaining fields are left at
  // their defaults.
  params->Local = true;
  return params;
}

// Registers this process's public key; records the outcome. Runs under the tunnel state lock.
wgConfigPtr registerParams(tunnelState& t, TunnelClock::time_point now, const std::string& from) {
  auto key = loadOrCreateKey();
  if (!key) {
    setWG(false, cutErrorText(key.error().message), now);
    return nullptr;
  }
  auto reg = registerPeer(t.token, key->pub);
  if (!reg) {
    setWG(false, cutErrorText(reg.error().message), now);
    return nullptr;
  }
  if (!reg->Enabled) {
    setWG(false, "服务端已停用该设备的隧道 (enabled=false)", now);
    return nullptr;
  }
  setWG(true, "", now);
  if (t.cachedFrom != from) clearCaches(t);
  t.cachedParams = std::make_shared<const wgConfig>(std::move(reg.value()));
  t.cachedParamsAt = now;
  t.cachedFrom = from;
  return t.cachedParams;
}

}  // namespace

tunnelState& tunnel() {
  static tunnelState t;
  return t;
}

namespace {

// Swapped whole under the tunnel state lock; readers load it without any lock.
std::atomic<std::shared_ptr<const tunnelSnapshot>>& published() {
  static std::atomic<std::shared_ptr<const tunnelSnapshot>> p{std::make_shared<const tunnelSnapshot>()};
  return p;
}

tunnelSnapshot statusFields(const tunnelState& t) { return {t.wgReady, t.wgError, t.chanMode, t.runMode}; }

}  // namespace

tunnelLock::tunnelLock() : lk_(tunnel().mu) {}

tunnelLock::~tunnelLock() { published().store(std::make_shared<const tunnelSnapshot>(statusFields(tunnel()))); }

std::string cutErrorText(const std::string& text) { return cutBytes(text, errorTextLimit); }

// Takes no lock; the calls in wgTunnelParams and its helpers come with t.mu held. readyAt keeps
// the time of the first success in a row, so repeated successes do not restart the clock, while a
// failure clears it. A failure with an empty text leaves the previous error standing.
void setWG(bool ready, const std::string& text, TunnelClock::time_point now) {
  tunnelState& t = tunnel();
  if (ready) {
    t.wgReady = true;
    t.wgError.clear();
    if (!t.readyAt) t.readyAt = now;
    return;
  }
  t.wgReady = false;
  t.readyAt.reset();
  if (!text.empty()) t.wgError = text;
}

tunnelSnapshot snapshot() {
  tunnelState& t = tunnel();
  std::lock_guard lock(t.mu);
  return statusFields(t);
}

tunnelSnapshot statusSnapshot() {
  tunnelState& t = tunnel();
  std::unique_lock lock(t.mu, std::try_to_lock);
  if (lock.owns_lock()) return statusFields(t);
  return *published().load();
}

double readyElapsed(TunnelClock::time_point now) {
  tunnelState& t = tunnel();
  std::lock_guard lock(t.mu);
  if (!t.readyAt) return -1;
  return std::chrono::duration<double>(now - *t.readyAt).count();
}

void setToken(const std::string& token) {
  tunnelState& t = tunnel();
  tunnelLock lock;
  if (token != t.token) clearCaches(t);
  t.token = token;
}

wgConfigPtr wgTunnelParams(TunnelClock::time_point now) {
  tunnelState& t = tunnel();
  // Read before the tunnel state lock: no other lock is taken inside it.
  const std::string from = workerBase();
  tunnelLock lock;
  if (t.token.empty()) return nullptr;
  if (const std::string& path = settings().localCfgPath; !path.empty()) return offlineParams(path, now);
  if (t.cachedParams && youngerThanTTL(t.cachedParamsAt, now) && t.cachedFrom == from) {
    setWG(true, "", now);
    return t.cachedParams;
  }
  return registerParams(t, now, from);
}

fetchResult fetchGamesCached(const std::string& token, TunnelClock::time_point now) {
  tunnelState& t = tunnel();
  const std::string from = workerBase();
  {
    tunnelLock lock;
    if (t.cachedGamesHeld && youngerThanTTL(t.cachedGamesAt, now) && t.token == token && t.cachedFrom == from) {
      return fetchResult{true, "缓存", t.cachedNode, true, t.cachedGames};
    }
  }
  fetchResult r = fetchGames(token);
  if (r.ok) {
    tunnelLock lock;
    if (t.cachedFrom != from) clearCaches(t);
    t.cachedFrom = from;
    t.cachedNode = r.node;
    t.cachedGamesHeld = r.gamesHeld;
    t.cachedGames = r.games;
    t.cachedGamesAt = now;
    t.token = token;
  }
  return r;
}

}  // namespace zt
