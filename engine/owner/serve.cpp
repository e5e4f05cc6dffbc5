/*
 * Accepts connections on a Unix socket and passes one parsed request from each to the Answerer.
 * Listen prepares the descriptor; Serve then loops on it in the calling thread, finishing and
 * closing one connection before it accepts the next. A caller that fails the uid check, stays
 * silent or sends a malformed message is closed without a reply.
 */
#include "serve.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace corvex::owner {

namespace {

constexpr int kDeadlineMs = 1000;

class RefusalLog {
 public:
  void Note(uint32_t uid, int pid) {
    ++count_;
    auto now = std::chrono::steady_clock::now();
    // Refusals inside the ten seconds are counted but not printed: one at 0 s prints 1, five more
    // by 9 s print nothing, and one at 11 s prints 7.
    if (last_ && now - *last_ < std::chrono::seconds(10)) return;
    last_ = now;
    std::fprintf(stderr, "refused a caller (uid %u, pid %d); %llu refused so far\n", uid, pid,
                 static_cast<unsigned long long>(count_));
  }

 private:
  unsigned long long count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, kDeadlineMs);
  while (n < 0 && errno == EINTR);
  return n == 1 && (p.revents & POLLIN) != 0;
}

void ServeOne(int c, uint32_t allowed_uid, const Answerer& answer, RefusalLog& refusals) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return;
  if (!PeerAllowed(peer.uid, allowed_uid)) return refusals.Note(peer.uid, peer.pid);
  if (!Readable(c)) return;
  char buf[kOwnerRequestMax + 1];
  // MSG_TRUNC: the length of the whole message, so an oversized one is told from one that fits.
  ssize_t n = ::recv(c, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT);
  // Zero means the peer closed without sending. The returned length can exceed buf, so this check
  // must precede the view built from it.
  if (n <= 0 || static_cast<size_t>(n) > kOwnerRequestMax) return;
  auto request = ParseOwnerRequest(std::string_view(buf, static_cast<size_t>(n)));
  if (!request) return;
  std::string out = FormatOwnerAnswer(answer(*request));
  (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

int Listen(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    *error = "socket path empty or too long: " + path;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  ::unlink(path.c_str());
  // The umask can narrow the mode bind gives the file, and connecting needs write permission, so
  // chmod widens it before listen lets callers in.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
      ::listen(fd, 64) != 0) {
    *error = "listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

void Serve(int listener, uint32_t allowed_uid, const Answerer& answer) {
  RefusalLog refusals;
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The waiting connection stays queued, so retrying at once would spin; the pause limits this
      // to about ten tries a second.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      std::fprintf(stderr, "accept: %s\n", std::strerror(errno));
      return;
    }
    ServeOne(c, allowed_uid, answer, refusals);
    ::close(c);
  }
}

}  // namespace corvex::owner
