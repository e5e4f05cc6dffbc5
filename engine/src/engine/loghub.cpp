#include "engine/loghub.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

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
    case LogLevel::kTrace: return "trace";
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warning";
    case LogLevel::kError: return "error";
  }
  return "info";
}

LogSubscription::~LogSubscription() { hub_->Unsubscribe(id_); }

LogHub::~LogHub() { Close(); }

bool LogHub::Configure(const LogOptions& options, std::string* err) {
  std::lock_guard lock(mu_);
  options_ = options;
  level_ = ParseLogLevel(options.level);
  if (file_) std::fclose(file_);
  file_ = nullptr;
  if (options.disabled || options.output.empty()) return true;
  file_ = std::fopen(options.output.c_str(), "a");
  if (file_) return true;
  if (err) *err = "open log file " + options.output + ": " + std::strerror(errno);
  return false;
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
  LogEntry entry{level, std::move(text)};
  std::lock_guard lock(mu_);
  for (auto& [id, fn] : subscribers_) fn(entry);
  if (options_.disabled || level < level_) return;
  std::string line = (options_.timestamp ? Stamp() : std::string()) + LogLevelName(level) + " " + entry.text + "\n";
  std::FILE* out = file_ ? file_ : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

std::unique_ptr<LogSubscription> LogHub::Subscribe(std::function<void(const LogEntry&)> fn) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  subscribers_[id] = std::move(fn);
  return std::make_unique<LogSubscription>(this, id);
}

void LogHub::Unsubscribe(uint64_t id) {
  std::lock_guard lock(mu_);
  subscribers_.erase(id);
}

void LogHub::Close() {
  std::lock_guard lock(mu_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

}  // namespace corvex
