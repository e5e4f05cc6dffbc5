// The connection's state that background tasks read or write: owned jointly (shared_ptr) so that a late task
// never touches a dead controller. Atomics for flags; the games cache record is replaced and read whole under its
// mutex.
#pragma once

#include <QJsonArray>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "vpn_state.h"

namespace zdesk {

// The games cache record: replaced as a whole by the prefetch, read whole by a connect task.
struct GamesCache {
  double ts = 0;  // monotonic seconds
  QJsonArray games;
};

struct SharedFlags {
  std::atomic<int> state{static_cast<int>(VpnState::UNKNOWN)};
  std::atomic<bool> is_running{false};
  std::atomic<bool> connect_cancel{false};
  std::mutex games_mutex;
  std::shared_ptr<const GamesCache> games = std::make_shared<GamesCache>();

  // Whether the window shows CONNECTED and the engine runs. Any thread; a stale read only decides what a poll
  // measures.
  bool connected() const { return state.load() == static_cast<int>(VpnState::CONNECTED) && is_running.load(); }
};

// The games list when the cache record is not empty and younger than GAMES_CACHE_TTL. Any thread.
std::optional<QJsonArray> fresh_games(SharedFlags& flags);

// Monotonic seconds shared by the games cache and the poll's rate memory; never 0, which marks "no time".
double monotonic_s();

}  // namespace zdesk
