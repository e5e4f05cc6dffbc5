// The engine log: lines go to the configured output (file or standard error) when at or above the
// configured level, and to every subscriber (the Clash API's /logs) whatever their level.
//
// The file holds every destination the engine was asked to reach (at debug level), so it is created
// readable by its owner alone, and a file left with wider rights is narrowed when opened. It is rotated
// when opened, as the backend rotates its own log: above 8 MiB the file becomes ".1" and an older ".1"
// becomes ".2".
//
// Thread-safety: Log and Subscribe may be called from any thread. Subscriber callbacks run on the
// logging thread under the hub's lock: they must be quick and must not log.
#pragma once

#include <corvex/options.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace corvex {

enum class LogLevel { kTrace = 0, kDebug, kInfo, kWarn, kError };

// "trace".."error" ("fatal", "panic" count as error); unknown names give kInfo.
LogLevel ParseLogLevel(const std::string& name);
const char* LogLevelName(LogLevel level);  // "trace", "debug", "info", "warning", "error" (Clash names)

struct LogEntry {
  LogLevel level;
  std::string text;
};

class LogHub;

// Unsubscribes when destroyed.
class LogSubscription {
 public:
  LogSubscription(LogHub* hub, uint64_t id) : hub_(hub), id_(id) {}
  ~LogSubscription();
  LogSubscription(const LogSubscription&) = delete;
  LogSubscription& operator=(const LogSubscription&) = delete;

 private:
  LogHub* hub_;
  uint64_t id_;
};

class LogHub {
 public:
  LogHub() = default;
  ~LogHub();
  static constexpr std::uintmax_t kRotateAbove = 8 * 1024 * 1024;

  // Applies the document's log settings; opens the output file (append). Returns false with a
  // message in *err when the file cannot be opened (the hub then writes to standard error).
  bool Configure(const LogOptions& options, std::string* err);
  // Changes the level while the engine runs: "trace", "debug", "info", "warn"/"warning", "error", or
  // "silent" (nothing written). False for any other name, which changes nothing.
  bool SetLevel(const std::string& name);
  // The level in Clash's names ("debug", "info", "warning", "error", "trace"), or "silent".
  std::string LevelName();
  void Log(LogLevel level, std::string text);
  // An entry nobody would see (below the level and no subscriber) is dropped before it is formatted
  // and without taking the hub's lock: connections log their set-up at debug level.
  template <typename... A>
  void Logf(LogLevel level, fmt::format_string<A...> f, A&&... a) {
    if (!Wanted(level)) return;
    Log(level, fmt::format(f, std::forward<A>(a)...));
  }
  bool Wanted(LogLevel level) const { return static_cast<int>(level) >= wanted_from_.load(std::memory_order_relaxed); }
  // Every entry logged from now on reaches `fn` until the subscription is destroyed. The hub must
  // outlive the subscription.
  std::unique_ptr<LogSubscription> Subscribe(std::function<void(const LogEntry&)> fn);
  void Unsubscribe(uint64_t id);
  // Closes the output file.
  void Close();

 private:
  std::mutex mu_;
  LogOptions options_;
  bool silent_ = false;
  LogLevel level_ = LogLevel::kInfo;
  std::FILE* file_ = nullptr;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void(const LogEntry&)>> subscribers_;
  // The lowest level an entry may have and still reach someone; kept by Refresh under mu_.
  std::atomic<int> wanted_from_{static_cast<int>(LogLevel::kInfo)};
  void Refresh();
};

}  // namespace corvex
