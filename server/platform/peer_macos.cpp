// The peer's owner on macOS: libproc lists every process's sockets; the one whose TCP ends are the
// connection's ends the other way round belongs to the peer, and that process's uid is its owner. A
// process of another user can be inspected only by root, so such a peer stays unknown to an
// unprivileged backend, which then refuses it.
#include <arpa/inet.h>
#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>

#include <cstring>
#include <vector>

#include "platform/peer.h"

namespace zt {

namespace {

struct wantedSocket {
  int family = 0;
  in_addr local4{}, remote4{};
  in6_addr local6{}, remote6{};
  int localPort = 0, remotePort = 0;  // network order, as libproc reports them
};

bool parseEnds(const TcpEnds& ends, wantedSocket& w) {
  // The peer's local end is our remote end.
  w.localPort = htons(ends.remotePort);
  w.remotePort = htons(ends.localPort);
  if (inet_pton(AF_INET, ends.remoteIp.c_str(), &w.local4) == 1 &&
      inet_pton(AF_INET, ends.localIp.c_str(), &w.remote4) == 1) {
    w.family = AF_INET;
    return true;
  }
  w.family = AF_INET6;
  return inet_pton(AF_INET6, ends.remoteIp.c_str(), &w.local6) == 1 &&
         inet_pton(AF_INET6, ends.localIp.c_str(), &w.remote6) == 1;
}

bool matches(const in_sockinfo& s, const wantedSocket& w) {
  if (s.insi_lport != w.localPort || s.insi_fport != w.remotePort) return false;
  if (w.family == AF_INET)
    return (s.insi_vflag & INI_IPV4) && s.insi_laddr.ina_46.i46a_addr4.s_addr == w.local4.s_addr &&
           s.insi_faddr.ina_46.i46a_addr4.s_addr == w.remote4.s_addr;
  return (s.insi_vflag & INI_IPV6) && std::memcmp(&s.insi_laddr.ina_6, &w.local6, 16) == 0 &&
         std::memcmp(&s.insi_faddr.ina_6, &w.remote6, 16) == 0;
}

bool ownsSocket(pid_t pid, const wantedSocket& w) {
  int size = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (size <= 0) return false;
  std::vector<proc_fdinfo> fds(static_cast<std::size_t>(size) / sizeof(proc_fdinfo) + 8);
  size = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
  if (size <= 0) return false;
  for (std::size_t i = 0; i < static_cast<std::size_t>(size) / sizeof(proc_fdinfo); i++) {
    if (fds[i].proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo si{};
    if (proc_pidfdinfo(pid, fds[i].proc_fd, PROC_PIDFDSOCKETINFO, &si, sizeof si) != sizeof si) continue;
    if (si.psi.soi_kind == SOCKINFO_TCP && matches(si.psi.soi_proto.pri_tcp.tcpsi_ini, w)) return true;
  }
  return false;
}

}  // namespace

PeerLookup systemPeerLookup(const TcpEnds& ends) {
  wantedSocket w;
  if (!parseEnds(ends, w)) return {std::nullopt, "not an address pair: " + ends.remoteIp + " / " + ends.localIp};
  int count = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
  if (count <= 0) return {std::nullopt, "proc_listpids failed"};
  std::vector<pid_t> pids(static_cast<std::size_t>(count) / sizeof(pid_t) + 64);
  count = proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  for (std::size_t i = 0; i < static_cast<std::size_t>(count) / sizeof(pid_t); i++) {
    if (pids[i] <= 0 || !ownsSocket(pids[i], w)) continue;
    proc_bsdinfo info{};
    if (proc_pidinfo(pids[i], PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) break;
    return {posixAccount(info.pbi_uid), ""};
  }
  return {std::nullopt, "no process visible to this one owns the peer's end of the connection"};
}

}  // namespace zt
