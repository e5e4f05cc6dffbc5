// Three ways for every line: standard error, "zt-server.log" in the run directory, and the ring that
// "/api/log" serves. Lines are made safe first (control bytes escaped, length bounded), and the file
// is rotated by size as it grows, not only when it is opened.
//
// Locks: `logMu` (the log lock) guards the ring and the file handle and is held only to add to or copy
// the ring and to open or close the file. The process logger's `outMu` serialises the actual writes so
// that lines never interleave; it is taken after `logMu` has been released, never inside it, and
// nothing is locked inside either. The file handle is shared, so a write in flight while the log
// closes finishes on the old descriptor and the descriptor closes with its last user.
#include "log.h"

#include <algorithm>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/procattr.h"
#include "settings.h"

namespace zt {

namespace {

constexpr std::size_t ringMax = 800;
constexpr std::uintmax_t rotateAbove = 8u << 20;  // 8 MiB; a file of exactly this size stays
// Lines carry outside text (service answers, node names, request paths): one line holds at most this
// much, so that neither the file nor the ring (and with it "/api/log") grows with what others send.
constexpr std::size_t messageMax = 1024;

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
std::filesystem::path filePath;
std::uintmax_t fileBytes = 0;  // the file's size as this process has grown it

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

void rotate(const std::filesystem::path& p) {
  std::error_code ec;
  auto gen = [&](int n) { return std::filesystem::path(p.string() + "." + std::to_string(n)); };
  if (std::filesystem::exists(gen(1), ec)) std::filesystem::rename(gen(1), gen(2), ec);
  std::filesystem::rename(p, gen(1), ec);
}

void rotateIfOversize(const std::filesystem::path& p) {
  std::error_code ec;
  auto size = std::filesystem::file_size(p, ec);
  if (ec || size <= rotateAbove) return;
  rotate(p);
}

// Under logMu: opens the file (creating it), remembering its size; false when it cannot be opened.
bool openFile() {
  osFile fd = openAppendFile(filePath);
  if (fd == kNoFile) return false;
  file = std::make_shared<LogFile>(fd);
  std::error_code ec;
  fileBytes = std::filesystem::file_size(filePath, ec);
  if (ec) fileBytes = 0;
  return true;
}

// Under logMu: counts a line that is about to be written and rotates first when it would take the file
// past the limit. A write in flight keeps the old handle and lands in the renamed generation.
void accountLine(std::size_t bytes) {
  if (!file) return;
  if (fileBytes > 0 && fileBytes + bytes > rotateAbove) {
    file.reset();
    rotate(filePath);
    if (!openFile()) return;
  }
  fileBytes += bytes;
}

// Every byte of a line below 0x20 and 0x7f written as \xNN (but for one final line feed), so that
// outside text can neither forge a line of its own nor send terminal escapes; cut at messageMax on a
// UTF-8 character boundary.
std::string safeMessage(std::string_view m) {
  bool finalFeed = !m.empty() && m.back() == '\n';
  if (finalFeed) m.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < m.size() && out.size() < messageMax; i++) {
    auto c = static_cast<unsigned char>(m[i]);
    if (c < 0x20 || c == 0x7f) {
      static const char digits[] = "0123456789abcdef";
      out += {'\\', 'x', digits[c >> 4], digits[c & 15]};
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() >= messageMax && out.size() < m.size()) {
    std::size_t cut = std::min(out.size(), messageMax);
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) cut--;
    out.resize(cut);
    out += "…(截断)";
  }
  if (finalFeed) out += '\n';
  return out;
}

}  // namespace

void logInit() {
  std::lock_guard lk(logMu);
  if (file) return;
  ring.emplace();
  filePath = settings().runDir / "zt-server.log";
  rotateIfOversize(filePath);
  if (!openFile()) ring.emplace();
}

void logWrite(std::string message) {
  message = safeMessage(message);
  std::string ringLine = stamp("%Y-%m-%d %H:%M:%S") + " " + message;
  std::shared_ptr<LogFile> f;
  {
    std::lock_guard lk(logMu);
    if (ring) ring->add(std::move(ringLine));
    // "[ZT] ", the 19-byte time stamp, a blank, the message and its line feed.
    accountLine(message.size() + 26 - (message.ends_with('\n') ? 1 : 0));
    f = file;
  }
  processLog(message, f);
}

void logFatal(const std::string& message) { processLog(safeMessage(message), currentFile()); }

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
