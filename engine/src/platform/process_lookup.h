// Finds the process that owns a local socket (the client side of a connection to one of our
// inbounds). Standard library only: the per-OS implementations include nothing else of ours.
//   process_lookup_linux.cpp    NETLINK_SOCK_DIAG (the one socket) -> inode -> cached inode->pid index -> exe/comm
//   process_lookup_windows.cpp  GetExtendedTcpTable / GetExtendedUdpTable snapshots shared for a few
//                               milliseconds -> QueryFullProcessImageNameW
//   process_lookup_macos.cpp    libproc (proc_listpids, proc_pidfdinfo, proc_pidpath)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvex {

struct ProcessInfo {
  uint32_t pid = 0;
  std::string name;  // executable file name, e.g. "curl" or "game.exe"
  std::string path;  // full path of the executable; "" when not readable
};

struct SocketQuery {
  bool tcp = true;
  std::string local_ip;  // the owner's side of the socket: an IPv4 or IPv6 literal
  uint16_t local_port = 0;
  // Where the owner's socket is connected to (our listener for proxy clients, the real destination
  // for captured flows); "" when unknown. Knowing it lets the OS answer for exactly one socket.
  std::string remote_ip;
  uint16_t remote_port = 0;
};

class ProcessLookup {
 public:
  virtual ~ProcessLookup() = default;
  // The owner of the socket bound to local_ip:local_port, or nullopt when none is found or the OS
  // refuses to say. Blocking (asks the OS); may be called from any thread, and lookups for
  // different sockets run in parallel.
  virtual std::optional<ProcessInfo> Find(const SocketQuery& query) = 0;
};

// This platform's implementation. `owner_helper`: the Unix socket of an owner helper that names the
// holders of other users' sockets where this process may not (Linux; see platform/owner_wire.h); ""
// for none. Other platforms need no helper and ignore it.
std::unique_ptr<ProcessLookup> MakeProcessLookup(const std::string& owner_helper = "");

}  // namespace corvex
