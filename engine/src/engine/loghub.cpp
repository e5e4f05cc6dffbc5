/*
 * Filters log entries by level, hands them to subscribers and writes them to a file or standard
 * error. Refresh folds the level, silence, the disabled option and the presence of subscribers
 * into one atomic threshold, which lets Log turn away unwanted entries before it takes the lock.
 * Changes to those inputs are made under mu_ and followed by Refresh, so the threshold stays in
 * step.
 */
#include "engine/loghub.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "engine/log_file.h"

namespace corvex {

LogLevel ParseLogLevel(const std::string& name) {
  if (name == "trace") return LogLevel::kTrace;
  if (name == "debug") return LogLevel::kDebug;
  if (name == "warn" || name == "warning") return LogLevel::kWarn;
  if (name == "error" || name == "fatal" || name == "panic") return LogLevel::kError;
  return LogLevel::kInfo;
}

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "trace";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warning";
    case LogLevel::kError:
      return "error";
  }
  return "info";
}

LogSubscription::~LogSubscription() { hub_->Unsubscribe(id_); }

LogHub::~LogHub() { Close(); }

namespace {

// Only at open time, like the backend's own log: a long run may grow the file until the next start.
void RotateIfOversize(const std::filesystem::path& p) {
  std::error_code ec;
  auto size = std::filesystem::file_size(p, ec);
  // A missing file sets ec and ends here. A 9 MiB log becomes ".1" only after the old ".1" has
  // moved to ".2"; in the reverse order the old ".1" would be overwritten. Rename errors are
  // ignored, and a log that could not be moved is appended to.
  if (ec || size <= LogHub::kRotateAbove) return;
  auto gen = [&](int n) { return std::filesystem::path(p.string() + "." + std::to_string(n)); };
  if (std::filesystem::exists(gen(1), ec)) std::filesystem::rename(gen(1), gen(2), ec);
  std::filesystem::rename(p, gen(1), ec);
}

}  // namespace

bool LogHub::Configure(const LogOptions& options, std::string* err) {
  std::lock_guard lock(mu_);
  options_ = options;
  level_ = ParseLogLevel(options.level);
  silent_ = false;
  Refresh();
  if (file_) std::fclose(file_);
  file_ = nullptr;
  if (options.disabled || options.output.empty()) return true;
  RotateIfOversize(options.output);
  file_ = OpenOwnerOnlyLog(options.output);
  if (file_) return true;
  if (err) *err = "open log file " + options.output + ": " + std::strerror(errno);
  return false;
}

bool LogHub::SetLevel(const std::string& name) {
  static const char* const kKnown[] = {"trace", "debug", "info", "warn", "warning", "error"};
  std::lock_guard lock(mu_);
  if (name == "silent") {
    silent_ = true;
    Refresh();
    return true;
  }
  // ParseLogLevel turns unknown names into info, so they are refused first; "fatal" and "panic",
  // which Configure takes as error, are refused here too.
  if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) return false;
  level_ = ParseLogLevel(name);
  silent_ = false;
  Refresh();
  return true;
}

void LogHub::Refresh() {
  // kNobody is 5, one above kError (4), so no entry passes. A single subscriber lowers the
  // threshold to 0, even when the hub is silent or disabled.
  constexpr int kNobody = static_cast<int>(LogLevel::kError) + 1;
  int from = options_.disabled || silent_ ? kNobody : static_cast<int>(level_);
  if (!subscribers_.empty()) from = static_cast<int>(LogLevel::kTrace);
  wanted_from_.store(from, std::memory_order_relaxed);
}

std::string LogHub::LevelName() {
  std::lock_guard lock(mu_);
  return silent_ ? "silent" : LogLevelName(level_);
}

namespace {
std::string Stamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &tm);
  return buf;
}
}  // namespace

void LogHub::Log(LogLevel level, std::string text) {
  if (!Wanted(level)) return;
  LogEntry entry{level, std::move(text)};
  std::lock_guard lock(mu_);
  for (auto& [id, fn] : subscribers_) fn(entry);
  // A subscriber lets entries below the output level get this far: at info (2), a debug entry (1)
  // reaches the callbacks and stops here.
  if (options_.disabled || silent_ || level < level_) return;
  std::string line = (options_.timestamp ? Stamp() : std::string()) + LogLevelName(level) + " " + entry.text + "\n";
  std::FILE* out = file_ ? file_ : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

std::unique_ptr<LogSubscription> LogHub::Subscribe(std::function<void(const LogEntry&)> fn) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  subscribers_[id] = std::move(fn);
  Refresh();
  return std::make_unique<LogSubscription>(this, id);
}

void LogHub::Unsubscribe(uint64_t id) {
  // Callbacks run under mu_, so once this returns the callback is not running and won't be called
  // again. A callback must not end its own subscription, as mu_ is not recursive.
  std::lock_guard lock(mu_);
  subscribers_.erase(id);
  Refresh();
}

void LogHub::Close() {
  std::lock_guard lock(mu_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

}  // namespace corvex
