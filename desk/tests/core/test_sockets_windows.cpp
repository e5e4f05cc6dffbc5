// Winsock: started once per process, before the first socket.
#include <winsock2.h>
// winsock2.h first: ws2tcpip.h relies on its definitions.
#include <ws2tcpip.h>

#include "test_sockets.h"

namespace testing_http::net {

namespace {

// The function-local static runs WSAStartup on the first call only, and concurrent first callers
// wait for it. Listening and connecting both call this because either may come first; the other
// functions work on sockets those two led to.
void start_winsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  return addr;
}

SOCKET raw(Socket s) { return static_cast<SOCKET>(s); }
// Winsock marks failure with INVALID_SOCKET, an unsigned value, so it is mapped explicitly to the
// kNoSocket that callers compare with.
Socket wrap(SOCKET s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s); }

}  // namespace

Socket listen_loopback(int& port) {
  start_winsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Windows lets SO_REUSEADDR take a port another socket listens on; exclusive use is the POSIX behaviour.
  BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr = loopback(port);
  // From here 0 means that no port was taken; only a successful bind and listen replace it with
  // the number getsockname reports.
  port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 64) != 0) return wrap(s);
  int len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return wrap(s);
}

Socket connect_loopback(int port) {
  start_winsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr = loopback(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return wrap(s);
  closesocket(s);
  return kNoSocket;
}

Socket accept_within(Socket listener, int ms) {
  // On a listening socket, POLLRDNORM signals a connection waiting to be accepted.
  WSAPOLLFD p{raw(listener), POLLRDNORM, 0};
  if (WSAPoll(&p, 1, ms) <= 0) return kNoSocket;
  return wrap(accept(raw(listener), nullptr, nullptr));
}

long recv_some(Socket s, char* buf, std::size_t n) { return recv(raw(s), buf, static_cast<int>(n), 0); }
long send_some(Socket s, const char* buf, std::size_t n) { return send(raw(s), buf, static_cast<int>(n), 0); }

void set_recv_timeout(Socket s, int seconds) {
  // Winsock reads SO_RCVTIMEO as a DWORD of milliseconds, not a timeval: 5 seconds are passed as
  // 5000.
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  setsockopt(raw(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void shutdown_both(Socket s) { shutdown(raw(s), SD_BOTH); }
void close_socket(Socket s) { closesocket(raw(s)); }

}  // namespace testing_http::net
