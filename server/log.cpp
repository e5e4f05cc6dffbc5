// Three ways for every line: standard error, "zt-server.log" in the run directory, and the ring that
// "/api/log" serves.
//
// Locks: `logMu` (the log lock) guards the ring and the file handle and is held only to add to or copy
// the ring and to open or close the file. The process logger's `outMu` serialises the actual writes so
// that lines never interleave; it is taken after `logMu` has been released, never inside it, and
// nothing is locked inside either. The file handle is shared, so a write in flight while the log
// closes finishes on the old descriptor and the descriptor closes with its last user.
#include "log.h"

#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/procattr.h"
#include "settings.h"

namespace zt {

namespace {

constexpr std::size_t ringMax = 800;
constexpr std::uintmax_t rotateAbove = 8u << 20;  // 8 MiB; a file of exactly this size stays

struct ringBuffer {
  std::deque<std::string> lines;
  void add(std::string line) {
    lines.push_back(std::move(line));
    while (lines.size() > ringMax) lines.pop_front();
  }
};

// Owns one open handle of the log file.
struct LogFile {
  osFile fd;
  explicit LogFile(osFile f) : fd(f) {}
  ~LogFile() { closeFile(fd); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
};

std::mutex logMu;
std::optional<ringBuffer> ring;
std::shared_ptr<LogFile> file;

std::mutex outMu;

std::string stamp(const char* fmt) {
  std::tm tm = localTime(std::time(nullptr));
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// The process logger: "[ZT] " and a local time stamp, standard error first, then the file if open.
void processLog(const std::string& message, const std::shared_ptr<LogFile>& f) {
  std::string line = "[ZT] " + stamp("%Y/%m/%d %H:%M:%S") + " " + message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lk(outMu);
  // A failing sink loses the line silently.
  writeFileAll(standardError(), line);
  if (f) writeFileAll(f->fd, line);
}

std::shared_ptr<LogFile> currentFile() {
  std::lock_guard lk(logMu);
  return file;
}

void rotateIfOversize(const std::filesystem::path& p) {
  std::error_code ec;
  auto size = std::filesystem::file_size(p, ec);
  if (ec || size <= rotateAbove) return;
  auto gen = [&](int n) { return std::filesystem::path(p.string() + "." + std::to_string(n)); };
  if (std::filesystem::exists(gen(1), ec)) std::filesystem::rename(gen(1), gen(2), ec);
  std::filesystem::rename(p, gen(1), ec);
}

}  // namespace

void logInit() {
  std::lock_guard lk(logMu);
  if (file) return;
  ring.emplace();
  auto path = settings().runDir / "zt-server.log";
  rotateIfOversize(path);
  osFile fd = openAppendFile(path);
  if (fd == kNoFile) {
    ring.emplace();
    return;
  }
  file = std::make_shared<LogFile>(fd);
}

void logWrite(std::string message) {
  std::string ringLine = stamp("%Y-%m-%d %H:%M:%S") + " " + message;
  std::shared_ptr<LogFile> f;
  {
    std::lock_guard lk(logMu);
    if (ring) ring->add(std::move(ringLine));
    f = file;
  }
  processLog(message, f);
}

void logFatal(const std::string& message) { processLog(message, currentFile()); }

std::vector<std::string> logLines() {
  std::lock_guard lk(logMu);
  if (!ring) return {};
  return {ring->lines.begin(), ring->lines.end()};
}

void closeLog() {
  std::lock_guard lk(logMu);
  file.reset();
}

}  // namespace zt
