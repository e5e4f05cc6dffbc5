#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/owner_helper.h"

namespace corvex {

namespace {

constexpr int kAnswerTimeoutMs = 1000;
constexpr size_t kMaxAnswers = 4096;

bool Alive(uint32_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

// Closes the descriptor however the exchange ends.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<OwnerAnswer> OwnerHelper::Find(uint64_t inode, uint32_t uid) {
  // A remembered holder that has exited (its socket inherited by a child) is asked about again.
  if (auto hit = Cached(inode); hit && Alive(hit->pid)) return hit;
  auto answer = Ask(OwnerRequest{inode, uid});
  std::lock_guard lock(mu_);
  if (!answer) {
    answers_.erase(inode);
    return std::nullopt;
  }
  if (answers_.size() >= kMaxAnswers) answers_.clear();
  answers_[inode] = *answer;
  return answer;
}

std::optional<OwnerAnswer> OwnerHelper::Cached(uint64_t inode) {
  std::lock_guard lock(mu_);
  auto it = answers_.find(inode);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

std::optional<OwnerAnswer> OwnerHelper::Ask(const OwnerRequest& r) const {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.empty() || path_.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size());
  Fd s{::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  // Non-blocking: a helper whose backlog is full is as good as absent, the lookup does not queue.
  if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  std::string request = FormatOwnerRequest(r);
  if (::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return std::nullopt;
  pollfd p{s.fd, POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, kAnswerTimeoutMs);
  while (n < 0 && errno == EINTR);
  if (n != 1) return std::nullopt;
  std::vector<char> buf(kOwnerAnswerMax + 1);
  ssize_t got = ::recv(s.fd, buf.data(), buf.size(), MSG_TRUNC);
  if (got <= 0 || static_cast<size_t>(got) > kOwnerAnswerMax) return std::nullopt;
  return ParseOwnerAnswer(std::string_view(buf.data(), static_cast<size_t>(got)));
}

}  // namespace corvex
