// Linux owner lookup in three steps, none of which reads a whole socket table:
//   1. NETLINK_SOCK_DIAG (inet_diag) asks the kernel for the one socket of the connection: an exact
//      request when the remote end is known, else a dump filtered in the kernel to the local port.
//      The answer carries the socket's inode and its owner's uid. TIME_WAIT rows have no inode and
//      are never returned as owners.
//   2. An inode->pid index, filled from /proc/<pid>/fd. A miss refreshes it: the processes that
//      owned recent connections first, then the processes of the socket's uid, then the rest; the
//      walk stops at the owner, and every socket seen on the way is remembered. A new connection's
//      socket is new to the index, so the recent owners are first asked at the descriptor numbers
//      their last connections had (a program opening one connection after another gets the same low
//      numbers back): one readlink usually finds the owner the walk would have named.
//   3. The process's name: /proc/<pid>/exe, or its comm when exe is not readable. A Windows program
//      run by Wine/Proton is named as Windows would name it ("Game.exe"), not after the loader.
// A process without CAP_SYS_PTRACE sees the fds and exe of its own uid's processes only. With an owner
// helper configured (platform/owner_helper.h), a socket of another uid, or one the walk did not find, is
// asked of the helper, which answers the pid and exe path; step 3 then goes on from that path.
// Locking: the index and the netlink socket pool each sit behind a mutex held only for container
// operations, never across a system call, so lookups for different connections run in parallel.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/netlink_messages.h"
#include "platform/owner_helper.h"
#include "platform/process_lookup.h"

namespace corvex {

namespace {

struct Addr {
  int family = AF_INET;
  std::array<uint32_t, 4> words{};  // network order, as inet_diag_sockid holds it
};

std::optional<Addr> ParseAddr(const std::string& ip) {
  Addr a;
  if (inet_pton(AF_INET, ip.c_str(), a.words.data()) == 1) return a;
  a.family = AF_INET6;
  if (inet_pton(AF_INET6, ip.c_str(), a.words.data()) == 1) return a;
  return std::nullopt;
}

// An IPv4 address as a dual-stack socket holds it: ::ffff:a.b.c.d.
Addr Mapped(const Addr& v4) {
  Addr a;
  a.family = AF_INET6;
  a.words = {0, 0, htonl(0xffff), v4.words[0]};
  return a;
}

bool IsAny(const Addr& a) { return a.words == std::array<uint32_t, 4>{}; }

struct SocketOwner {
  uint64_t inode = 0;
  uint32_t uid = 0;
};

// Netlink sockets kept open between lookups; each lookup borrows one for its request.
class DiagSocketPool {
 public:
  ~DiagSocketPool() {
    for (int fd : free_) ::close(fd);
  }
  int Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        int fd = free_.back();
        free_.pop_back();
        return fd;
      }
    }
    return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  }
  // A socket whose exchange failed half-way may hold stale answers: it is closed, not kept.
  void Give(int fd, bool clean) {
    if (fd < 0) return;
    if (clean) {
      std::lock_guard lock(mu_);
      if (free_.size() < 8) {
        free_.push_back(fd);
        return;
      }
    }
    ::close(fd);
  }

 private:
  std::mutex mu_;
  std::vector<int> free_;
};

struct DiagRequest {
  nlmsghdr nlh;
  inet_diag_req_v2 req;
  rtattr bc_attr;
  inet_diag_bc_op bc[4];
};

// The kernel runs this filter over every socket of the family: local port >= p and <= p.
void PortFilter(DiagRequest& r, uint16_t port) {
  r.bc_attr.rta_type = INET_DIAG_REQ_BYTECODE;
  r.bc_attr.rta_len = RTA_LENGTH(sizeof r.bc);
  r.bc[0] = {INET_DIAG_BC_S_GE, 8, static_cast<unsigned short>(sizeof r.bc + 4)};
  r.bc[1] = {INET_DIAG_BC_NOP, 0, port};
  r.bc[2] = {INET_DIAG_BC_S_LE, 8, static_cast<unsigned short>(sizeof r.bc - 8 + 4)};
  r.bc[3] = {INET_DIAG_BC_NOP, 0, port};
}

class SockDiag {
 public:
  // The live socket with local address `local` (or a wildcard address for UDP) and port; when
  // `remote` is set, exactly the socket connected there.
  std::optional<SocketOwner> Find(bool tcp, const Addr& local, uint16_t port, const Addr* remote, uint16_t rport) {
    if (remote) {
      if (auto o = Exact(tcp, local, port, *remote, rport)) return o;
      if (tcp) return std::nullopt;  // a TCP connection has exactly one socket with its 4-tuple
    }
    return Dump(tcp, local, port);
  }

 private:
  std::optional<SocketOwner> Exact(bool tcp, const Addr& local, uint16_t port, const Addr& remote, uint16_t rport) {
    DiagRequest r{};
    Fill(r, tcp, local.family, false);
    // udp_diag looks sockets up with source and destination the other way round.
    const Addr& src = tcp ? local : remote;
    const Addr& dst = tcp ? remote : local;
    r.req.id.idiag_sport = htons(tcp ? port : rport);
    r.req.id.idiag_dport = htons(tcp ? rport : port);
    std::memcpy(r.req.id.idiag_src, src.words.data(), 16);
    std::memcpy(r.req.id.idiag_dst, dst.words.data(), 16);
    r.req.id.idiag_cookie[0] = r.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    r.nlh.nlmsg_len = offsetof(DiagRequest, bc_attr);
    std::optional<SocketOwner> out;
    Exchange(r, [&](const inet_diag_msg& m) {
      if (m.idiag_inode != 0) out = SocketOwner{m.idiag_inode, m.idiag_uid};
    });
    return out;
  }

  std::optional<SocketOwner> Dump(bool tcp, const Addr& local, uint16_t port) {
    DiagRequest r{};
    Fill(r, tcp, local.family, true);
    PortFilter(r, port);
    r.nlh.nlmsg_len = sizeof r;
    std::optional<SocketOwner> exact, wildcard;
    Exchange(r, [&](const inet_diag_msg& m) {
      if (m.idiag_inode == 0 || ntohs(m.id.idiag_sport) != port) return;
      Addr a;
      a.family = local.family;
      std::memcpy(a.words.data(), m.id.idiag_src, 16);
      if (local.family == AF_INET) a.words[1] = a.words[2] = a.words[3] = 0;
      if (a.words == local.words && !exact)
        exact = SocketOwner{m.idiag_inode, m.idiag_uid};
      else if (!tcp && IsAny(a) && !wildcard)
        wildcard = SocketOwner{m.idiag_inode, m.idiag_uid};
    });
    return exact ? exact : wildcard;
  }

  static void Fill(DiagRequest& r, bool tcp, int family, bool dump) {
    r.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    r.req.sdiag_family = static_cast<uint8_t>(family);
    r.req.sdiag_protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
    // Every state but TIME_WAIT, whose rows keep a closed connection's port without an owner.
    r.req.idiag_states = ~(1u << 6 /* TCP_TIME_WAIT */) & 0xfff;
  }

  // Sends one request and hands every answer to `each` until the kernel is done.
  template <typename F>
  void Exchange(DiagRequest& r, F each) {
    int fd = pool_.Take();
    if (fd < 0) return;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool clean = ::sendto(fd, &r, r.nlh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0 &&
                 Receive(fd, each);
    pool_.Give(fd, clean);
  }

  template <typename F>
  static bool Receive(int fd, F each) {
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bool more = ForEachNetlinkMessage(buf, static_cast<size_t>(n), [&](const nlmsghdr& h) {
        if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) return false;
        if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY && h.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
          each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(&h)));
        return (h.nlmsg_flags & NLM_F_MULTI) != 0;
      });
      if (!more) return true;
    }
  }

  DiagSocketPool pool_;
};

// Digits only: a /proc entry that names a process.
bool IsPid(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The socket inode behind a "socket:[123]" link, 0 for any other link.
uint64_t SocketInode(const char* link, ssize_t n) {
  if (n < 9 || std::memcmp(link, "socket:[", 8) != 0) return 0;
  return std::strtoull(link + 8, nullptr, 10);
}

struct HeldSocket {
  int fd = -1;
  uint64_t inode = 0;
};

// The sockets held by one process (the "socket:[123]" links in /proc/<pid>/fd).
std::vector<HeldSocket> SocketsOf(uint32_t pid) {
  std::vector<HeldSocket> out;
  char dir[40];
  std::snprintf(dir, sizeof dir, "/proc/%u/fd", pid);
  DIR* d = ::opendir(dir);
  if (!d) return out;
  const int dfd = ::dirfd(d);
  char link[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link - 1);
    link[std::max<ssize_t>(n, 0)] = '\0';
    if (uint64_t inode = SocketInode(link, n)) out.push_back({std::atoi(e->d_name), inode});
  }
  ::closedir(d);
  return out;
}

// Whether descriptor `fd` of `pid` is the socket `inode`: one readlink.
bool HoldsAt(uint32_t pid, int fd, uint64_t inode) {
  char path[48], link[64];
  std::snprintf(path, sizeof path, "/proc/%u/fd/%d", pid, fd);
  ssize_t n = ::readlink(path, link, sizeof link - 1);
  link[std::max<ssize_t>(n, 0)] = '\0';
  return SocketInode(link, n) == inode;
}

// inode -> pid, learned from /proc and kept until it grows too large.
class InodeIndex {
 public:
  std::optional<uint32_t> Owner(uint64_t inode, uint32_t uid) {
    // A socket may be held by several processes (a child inherits its parent's descriptors): the
    // owner named once stays the answer for as long as it holds the socket. One that has let it go
    // (exited, or left it to a child) is forgotten and the socket looked for again.
    if (auto held = Cached(inode)) {
      if (HoldsAt(held->pid, held->fd, inode)) return held->pid;
      Forget(inode);
    }
    const std::vector<RecentOwner> recent = Recent();
    // The walk names the first recent owner that holds the socket, so a recent owner found holding it
    // at a remembered descriptor is the answer only once the owners before it are walked and hold it
    // not.
    size_t found = recent.size();
    int found_fd = -1;
    for (size_t k = 0; k < recent.size() && found_fd < 0; ++k)
      for (int fd : recent[k].fds)
        if (HoldsAt(recent[k].pid, fd, inode)) {
          found = k;
          found_fd = fd;
          break;
        }
    std::vector<uint32_t> tried;
    for (size_t k = 0; k < recent.size(); ++k) {
      if (k == found) {
        Remember(inode, HeldAt{recent[k].pid, found_fd});
        Hit(recent[k].pid, found_fd);
        return recent[k].pid;
      }
      tried.push_back(recent[k].pid);
      if (Learn(recent[k].pid, inode)) return recent[k].pid;
    }
    std::vector<uint32_t> same_uid, others;
    ListProcesses(uid, tried, &same_uid, &others);
    for (const auto* group : {&same_uid, &others})
      for (uint32_t pid : *group)
        if (Learn(pid, inode)) return pid;
    return std::nullopt;
  }

 private:
  static constexpr size_t kMaxInodes = 1 << 17;
  static constexpr size_t kRecent = 8;
  static constexpr size_t kFdsPerOwner = 8;

  // Where the index saw a socket: the process and its descriptor.
  struct HeldAt {
    uint32_t pid = 0;
    int fd = -1;
  };

  // A process that owned recent connections, and the descriptors those connections had, newest first.
  struct RecentOwner {
    uint32_t pid = 0;
    std::vector<int> fds;
  };

  std::optional<HeldAt> Cached(uint64_t inode) {
    std::lock_guard lock(mu_);
    auto it = owners_.find(inode);
    if (it == owners_.end()) return std::nullopt;
    return it->second;
  }

  void Remember(uint64_t inode, HeldAt at) {
    std::lock_guard lock(mu_);
    if (owners_.size() >= kMaxInodes) owners_.clear();
    owners_.try_emplace(inode, at);
  }

  void Forget(uint64_t inode) {
    std::lock_guard lock(mu_);
    owners_.erase(inode);
  }

  std::vector<RecentOwner> Recent() {
    std::lock_guard lock(mu_);
    return recent_;
  }

  // Moves `pid` to the front of the recent owners, `fd` to the front of its descriptors.
  void Hit(uint32_t pid, int fd) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(recent_.begin(), recent_.end(), [pid](const RecentOwner& o) { return o.pid == pid; });
    RecentOwner o = it != recent_.end() ? std::move(*it) : RecentOwner{pid, {}};
    if (it != recent_.end()) recent_.erase(it);
    std::erase(o.fds, fd);
    o.fds.insert(o.fds.begin(), fd);
    if (o.fds.size() > kFdsPerOwner) o.fds.pop_back();
    recent_.insert(recent_.begin(), std::move(o));
    if (recent_.size() > kRecent) recent_.pop_back();
  }

  // Indexes the sockets of `pid`; true when `inode` is among them.
  bool Learn(uint32_t pid, uint64_t inode) {
    auto held = SocketsOf(pid);
    auto at = std::find_if(held.begin(), held.end(), [inode](const HeldSocket& h) { return h.inode == inode; });
    {
      std::lock_guard lock(mu_);
      if (owners_.size() + held.size() > kMaxInodes) owners_.clear();
      // A socket named already keeps its owner, so that the walk cannot rename it to a child.
      for (const HeldSocket& h : held) owners_.try_emplace(h.inode, HeldAt{pid, h.fd});
    }
    if (at == held.end()) return false;
    Hit(pid, at->fd);
    return true;
  }

  static void ListProcesses(uint32_t uid, const std::vector<uint32_t>& skip, std::vector<uint32_t>* same_uid,
                            std::vector<uint32_t>* others) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    while (dirent* e = ::readdir(proc)) {
      if (!IsPid(e->d_name)) continue;
      auto pid = static_cast<uint32_t>(std::strtoul(e->d_name, nullptr, 10));
      if (std::find(skip.begin(), skip.end(), pid) != skip.end()) continue;
      struct stat st;
      if (::fstatat(::dirfd(proc), e->d_name, &st, 0) != 0) continue;
      (st.st_uid == uid ? same_uid : others)->push_back(pid);
    }
    ::closedir(proc);
  }

  std::mutex mu_;
  std::unordered_map<uint64_t, HeldAt> owners_;
  std::vector<RecentOwner> recent_;  // most recent owner first
};

std::string ReadLink(const std::string& path) {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s;
  std::getline(in, s, '\n');
  return s;
}

std::string Basename(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWithExe(const std::string& s) {
  if (s.size() < 5) return false;
  std::string tail = s.substr(s.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}

// Wine's loaders: wine, wine64, wine-preloader, wine64-preloader (Proton ships the same names).
bool IsWineLoader(const std::string& name) { return name.rfind("wine", 0) == 0 && name != "wineserver"; }

// `exe`: the target of /proc/<pid>/exe, as this process or the owner helper read it.
ProcessInfo Describe(uint32_t pid, std::string exe) {
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcessInfo info;
  info.pid = pid;
  info.path = std::move(exe);
  info.name = Basename(info.path);
  const bool wine = IsWineLoader(info.name);
  if (info.name.empty() || wine) {
    std::string comm = ReadSmallFile(dir + "/comm");
    if (info.name.empty()) info.name = comm;
    if (wine) {
      // Wine rewrites argv[0] to the program's Windows path, e.g. "C:\\Games\\Game.exe".
      std::string argv0 = ReadSmallFile(dir + "/cmdline");
      argv0 = argv0.substr(0, argv0.find('\0'));
      if (EndsWithExe(argv0)) {
        info.name = Basename(argv0);
        info.path = argv0;
      } else if (EndsWithExe(comm)) {
        info.name = comm;
      }
    }
  }
  return info;
}

ProcessInfo Describe(uint32_t pid) { return Describe(pid, ReadLink("/proc/" + std::to_string(pid) + "/exe")); }

class LinuxProcessLookup : public ProcessLookup {
 public:
  explicit LinuxProcessLookup(const std::string& owner_helper) {
    if (!owner_helper.empty()) helper_.emplace(owner_helper);
  }

  std::optional<ProcessInfo> Find(const SocketQuery& q) override {
    auto owner = Socket(q);
    if (!owner) return std::nullopt;
    // Another uid's descriptors are closed to a walk of ours: only the helper can see them.
    if (!helper_ || owner->uid == ::geteuid())
      if (auto pid = index_.Owner(owner->inode, owner->uid)) return Describe(*pid);
    if (!helper_) return std::nullopt;
    auto answer = helper_->Find(owner->inode, owner->uid);
    if (!answer) return std::nullopt;
    return Describe(answer->pid, answer->exe_path);
  }

 private:
  std::optional<SocketOwner> Socket(const SocketQuery& q) {
    auto local = ParseAddr(q.local_ip);
    if (!local) return std::nullopt;
    auto remote = q.remote_ip.empty() ? std::nullopt : ParseAddr(q.remote_ip);
    if (remote && remote->family != local->family) remote.reset();
    const Addr* r = remote ? &*remote : nullptr;
    if (auto o = diag_.Find(q.tcp, *local, q.local_port, r, q.remote_port)) return o;
    if (local->family != AF_INET) return std::nullopt;
    // An IPv4 client of a dual-stack socket is known to the kernel as ::ffff:a.b.c.d.
    Addr mapped_remote = remote ? Mapped(*remote) : Addr{};
    return diag_.Find(q.tcp, Mapped(*local), q.local_port, r ? &mapped_remote : nullptr, q.remote_port);
  }

  SockDiag diag_;
  InodeIndex index_;
  std::optional<OwnerHelper> helper_;
};

}  // namespace

std::unique_ptr<ProcessLookup> MakeProcessLookup(const std::string& owner_helper) {
  return std::make_unique<LinuxProcessLookup>(owner_helper);
}

}  // namespace corvex
