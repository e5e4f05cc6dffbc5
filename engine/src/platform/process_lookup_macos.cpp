// macOS: libproc. Walk every process's file descriptors for a socket whose local address and port
// are the ones asked for, then proc_pidpath for its executable.
#include <arpa/inet.h>
#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>

#include <cstring>
#include <vector>

#include "platform/process_lookup.h"

namespace corvex {

namespace {

// Addresses are compared as text, so `ip` must be spelled as inet_ntop prints it: "::1" matches,
// "0:0:0:0:0:0:0:1" does not.
bool Matches(const socket_fdinfo& si, bool tcp, const std::string& ip, uint16_t port) {
  const in_sockinfo& in = tcp ? si.psi.soi_proto.pri_tcp.tcpsi_ini : si.psi.soi_proto.pri_in;
  // The port sits in an int in network order; it is cut to 16 bits before ntohs swaps it (8080 is
  // 0x1F90, held as 0x901F on a little-endian CPU).
  if (ntohs(static_cast<uint16_t>(in.insi_lport)) != port) return false;
  char buf[INET6_ADDRSTRLEN] = {};
  if (in.insi_vflag & INI_IPV4)
    inet_ntop(AF_INET, &in.insi_laddr.ina_46.i46a_addr4, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &in.insi_laddr.ina_6, buf, sizeof buf);
  // A UDP socket bound to the wildcard address receives for every local address, so it counts as a
  // match too; TCP needs the exact address.
  return ip == buf || (!tcp && (std::strcmp(buf, "0.0.0.0") == 0 || std::strcmp(buf, "::") == 0));
}

bool Owns(pid_t pid, bool tcp, const std::string& ip, uint16_t port) {
  int size = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (size <= 0) return false;
  // The first call only gives the size in bytes; 16 spare entries leave room for descriptors
  // opened before the second.
  std::vector<proc_fdinfo> fds(static_cast<size_t>(size) / sizeof(proc_fdinfo) + 16);
  size = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
  // The casts keep the division signed: a failed call's -1 gives 0 rounds instead of a huge
  // unsigned count.
  for (int i = 0; i < size / static_cast<int>(sizeof(proc_fdinfo)); ++i) {
    if (fds[i].proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo si{};
    if (proc_pidfdinfo(pid, fds[i].proc_fd, PROC_PIDFDSOCKETINFO, &si, sizeof si) != sizeof si) continue;
    int kind = si.psi.soi_kind;
    // The kind tells which union member is filled, so it must be checked before Matches reads one.
    if ((tcp && kind == SOCKINFO_TCP) || (!tcp && kind == SOCKINFO_IN))
      if (Matches(si, tcp, ip, port)) return true;
  }
  return false;
}

class MacProcessLookup : public ProcessLookup {
 public:
  std::optional<ProcessInfo> Find(const SocketQuery& q) override {
    int n = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
    std::vector<pid_t> pids(static_cast<size_t>(n > 0 ? n : 0) / sizeof(pid_t) + 64);
    n = proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    for (int i = 0; i < n / static_cast<int>(sizeof(pid_t)); ++i) {
      // The first holder in list order wins, and the query's remote end is not used.
      if (pids[i] <= 0 || !Owns(pids[i], q.tcp, q.local_ip, q.local_port)) continue;
      ProcessInfo info;
      info.pid = static_cast<uint32_t>(pids[i]);
      char path[PROC_PIDPATHINFO_MAXSIZE] = {};
      // If the path cannot be read, the pid is still returned, with path and name empty.
      if (proc_pidpath(pids[i], path, sizeof path) > 0) info.path = path;
      auto slash = info.path.rfind('/');
      info.name = slash == std::string::npos ? info.path : info.path.substr(slash + 1);
      return info;
    }
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<ProcessLookup> MakeProcessLookup(const std::string& /*owner_helper*/) {
  return std::make_unique<MacProcessLookup>();
}

}  // namespace corvex
