// The few socket calls of the loopback test server, one implementation per platform (POSIX, Winsock).
#pragma once

#include <cstddef>
#include <cstdint>

namespace testing_http::net {

using Socket = std::intptr_t;  // a descriptor, or a Winsock SOCKET
inline constexpr Socket kNoSocket = -1;

// Listens on 127.0.0.1:`port` (0: an ephemeral one) and sets `port` to the port taken, 0 when none was.
Socket listen_loopback(int& port);
// A connection to 127.0.0.1:`port`, or kNoSocket.
Socket connect_loopback(int port);
// The next connection on `listener` within `ms` milliseconds, or kNoSocket.
Socket accept_within(Socket listener, int ms);
// Bytes received or sent, 0 or less at the end of the stream or on a failure.
long recv_some(Socket s, char* buf, std::size_t n);
long send_some(Socket s, const char* buf, std::size_t n);
void set_recv_timeout(Socket s, int seconds);
// Ends both directions (wakes a blocked accept or receive), then, for close_socket, frees the socket.
void shutdown_both(Socket s);
void close_socket(Socket s);

}  // namespace testing_http::net
