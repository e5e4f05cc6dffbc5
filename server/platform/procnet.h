// The socket tables of a Linux kernel as /proc/net/tcp and /proc/net/tcp6 print them, and the real uid
// in /proc/<pid>/status. The Windows build reads them where it runs under Wine: Wine's TCP table names no
// process for the sockets its server holds (a listener and every accepted connection), while the host's
// kernel still knows which Unix account owns each of them. Text in, numbers out: no system calls here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zt {

// One end of a TCP connection: the address in network order (4 bytes used for IPv4) and the port.
struct procNetEnd {
  std::array<std::uint8_t, 16> addr{};
  bool v6 = false;
  std::uint16_t port = 0;
};

// The uid column of the row whose local end is `local` and remote end `remote`, or nothing when the
// table has no such row. `table` is the whole text of /proc/net/tcp (IPv4 ends) or /proc/net/tcp6.
std::optional<std::uint32_t> procNetTcpUid(std::string_view table, const procNetEnd& local, const procNetEnd& remote);

// The real uid of a /proc/<pid>/status text (the first number of its "Uid:" line), or nothing.
std::optional<std::uint32_t> procStatusUid(std::string_view status);

}  // namespace zt
