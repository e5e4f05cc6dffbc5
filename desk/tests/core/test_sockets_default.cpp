/*
 * Blocking IPv4 TCP on loopback over plain POSIX calls. A Socket here is the descriptor itself,
 * widened to the shared type and narrowed back to int at each call. Whoever receives one from the
 * listen, connect or accept functions owns it and ends it with close_socket.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_sockets.h"

namespace testing_http::net {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

Socket listen_loopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  // Cleared once the address holds the requested port, so the early return below reports 0 while
  // still handing back the descriptor to close.
  port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) return fd;
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

Socket connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return kNoSocket;
}

Socket accept_within(Socket listener, int ms) {
  pollfd p{static_cast<int>(listener), POLLIN, 0};
  // A time-out gives 0 and an error -1; both end as kNoSocket without reaching the blocking
  // accept.
  if (poll(&p, 1, ms) <= 0) return kNoSocket;
  int fd = accept(static_cast<int>(listener), nullptr, nullptr);
  return fd < 0 ? kNoSocket : fd;
}

long recv_some(Socket s, char* buf, std::size_t n) { return recv(static_cast<int>(s), buf, n, 0); }
// Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which by default
// ends the whole test process.
long send_some(Socket s, const char* buf, std::size_t n) { return send(static_cast<int>(s), buf, n, MSG_NOSIGNAL); }

void set_recv_timeout(Socket s, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void shutdown_both(Socket s) { shutdown(static_cast<int>(s), SHUT_RDWR); }
void close_socket(Socket s) { close(static_cast<int>(s)); }

}  // namespace testing_http::net
