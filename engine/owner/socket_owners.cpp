/*
 * Turns a socket inode into the pid and executable path of a process that holds it, using the
 * fdinfo texts under /proc. Find asks Known first, and only on a miss, if WalkBudget grants a
 * token, does Walk go through the processes. Both rely on Learn, which reads a process's
 * descriptors afresh and updates the shared index, so an indexed pid is a hint to be confirmed and
 * not yet an answer. SockfsMountId supplies the mount id that tells sockets from other files and
 * must be obtained before a SocketOwners is built.
 */
#include "socket_owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

namespace corvex::owner {

namespace {

constexpr size_t kMaxInodes = 1 << 17;
constexpr size_t kRecent = 8;

// The key has to start a line, so "ino:" does not match inside a line such as "inotify wd:1
// ino:5". The first matching line decides, even when its number cannot be read.
std::optional<uint64_t> Field(std::string_view text, std::string_view key) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    if (ec != std::errc() || p == line.data()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Reads a small file relative to `dir`; "" when it cannot.
std::string ReadAt(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::array<char, 512> buf{};
  ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

bool IsPid(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The socket inodes held by one process.
std::vector<uint64_t> SocketsOf(uint32_t pid, uint64_t sockfs_mnt) {
  std::vector<uint64_t> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (!IsPid(e->d_name)) continue;
    auto info = ParseFdInfo(ReadAt(::dirfd(d), e->d_name));
    if (info && info->mnt_id == sockfs_mnt) out.push_back(info->ino);
  }
  ::closedir(d);
  return out;
}

std::string ExePath(uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  // readlink adds no terminator, so the length comes from n. An unreadable link gives "", and Find
  // still answers with the pid.
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::optional<FdInfo> ParseFdInfo(std::string_view text) {
  auto mnt = Field(text, "mnt_id:");
  auto ino = Field(text, "ino:");
  if (!mnt || !ino) return std::nullopt;
  return FdInfo{*mnt, *ino};
}

bool WalkBudget::Take(Clock::time_point now) {
  // At 20 tokens a second and a burst of 40, an empty budget holds 2 tokens after 100 ms, and
  // never more than 40 after a long pause.
  if (last_) tokens_ = std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - *last_).count());
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

std::optional<OwnerAnswer> SocketOwners::Find(const OwnerRequest& r) {
  auto pid = Known(r.inode);
  if (!pid && budget_.Take(WalkBudget::Clock::now())) pid = Walk(r);
  if (!pid) return std::nullopt;
  // Erasing before inserting keeps the pids distinct, so the list grows by one at most and a
  // single pop_back restores the limit.
  recent_.erase(std::remove(recent_.begin(), recent_.end(), *pid), recent_.end());
  recent_.insert(recent_.begin(), *pid);
  if (recent_.size() > kRecent) recent_.pop_back();
  return OwnerAnswer{*pid, ExePath(*pid)};
}

// Without a walk: the remembered owner (asked again, it may have closed the socket or exited since), then
// the owners of the last answers, since a game opens one connection after another.
std::optional<uint32_t> SocketOwners::Known(uint64_t inode) {
  if (auto it = owners_.find(inode); it != owners_.end() && Learn(it->second, inode)) return it->second;
  for (uint32_t pid : std::vector<uint32_t>(recent_))
    if (Learn(pid, inode)) return pid;
  return std::nullopt;
}

// Indexes all the sockets of the process, not just the one asked for, so later requests for its
// other sockets can skip the walk. A process that has exited yields no sockets and so returns
// false.
bool SocketOwners::Learn(uint32_t pid, uint64_t inode) {
  auto inodes = SocketsOf(pid, sockfs_mnt_);
  if (owners_.size() + inodes.size() > kMaxInodes) owners_.clear();
  for (uint64_t i : inodes) owners_[i] = pid;
  return std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
}

std::optional<uint32_t> SocketOwners::Walk(const OwnerRequest& r) {
  std::vector<uint32_t> same_uid, others;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  while (dirent* e = ::readdir(proc)) {
    if (!IsPid(e->d_name)) continue;
    struct stat st {};
    // A process may exit between readdir and this call; it is then skipped.
    if (::fstatat(::dirfd(proc), e->d_name, &st, 0) != 0) continue;
    (st.st_uid == r.uid ? same_uid : others).push_back(static_cast<uint32_t>(std::stoul(e->d_name)));
  }
  ::closedir(proc);
  for (const auto* group : {&same_uid, &others})
    for (uint32_t pid : *group)
      if (Learn(pid, r.inode)) return pid;
  return std::nullopt;
}

std::optional<uint64_t> SockfsMountId() {
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  // The entry exists only while the descriptor is open, so it is read before the close.
  std::string text = ReadAt(AT_FDCWD, ("/proc/self/fdinfo/" + std::to_string(s)).c_str());
  ::close(s);
  auto info = ParseFdInfo(text);
  if (!info) return std::nullopt;
  return info->mnt_id;
}

}  // namespace corvex::owner
