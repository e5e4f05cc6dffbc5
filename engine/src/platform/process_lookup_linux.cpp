// /proc walk: the socket's inode from /proc/net/{tcp,tcp6,udp,udp6} (matched on the local address
// and port), then the process whose /proc/<pid>/fd holds "socket:[inode]".
#include "platform/process_lookup.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace corvex {

namespace {

// /proc/net/tcp prints addresses as the kernel's 32-bit words in host order, hex.
std::string ProcHex(const std::string& ip, bool* v6) {
  unsigned char buf[16];
  char out[33];
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
    *v6 = false;
    uint32_t w;
    std::memcpy(&w, buf, 4);
    std::snprintf(out, sizeof out, "%08X", w);
    return out;
  }
  if (inet_pton(AF_INET6, ip.c_str(), buf) != 1) return "";
  *v6 = true;
  std::string s;
  for (int i = 0; i < 4; ++i) {
    uint32_t w;
    std::memcpy(&w, buf + 4 * i, 4);
    std::snprintf(out, sizeof out, "%08X", w);
    s += out;
  }
  return s;
}

// Inode of the socket whose local address is hex:port in one table; 0 when absent.
unsigned long FindInode(const std::string& table, const std::string& hex, uint16_t port, bool any_addr) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  char want_port[8];
  std::snprintf(want_port, sizeof want_port, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    if (!(ss >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    // A closed socket in TIME_WAIT keeps its port with inode 0; a live socket may share that port.
    if (inode == 0) continue;
    auto colon = local.find(':');
    if (colon == std::string::npos || local.substr(colon + 1) != want_port) continue;
    std::string addr = local.substr(0, colon);
    if (addr == hex || (any_addr && addr.find_first_not_of('0') == std::string::npos)) return inode;
  }
  return 0;
}

std::string ReadLink(const std::string& path) {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

bool OwnsInode(const std::string& pid, const std::string& want) {
  std::string dir = "/proc/" + pid + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (ReadLink(dir + "/" + e->d_name) == want) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::optional<ProcessInfo> FindOwner(unsigned long inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<ProcessInfo> out;
  while (dirent* e = ::readdir(proc)) {
    std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!OwnsInode(pid, want)) continue;
    ProcessInfo info;
    info.pid = static_cast<uint32_t>(std::stoul(pid));
    info.path = ReadLink("/proc/" + pid + "/exe");
    if (auto slash = info.path.rfind('/'); slash != std::string::npos) info.name = info.path.substr(slash + 1);
    if (info.name.empty()) {
      std::ifstream comm("/proc/" + pid + "/comm");
      std::getline(comm, info.name);
    }
    out = info;
    break;
  }
  ::closedir(proc);
  return out;
}

class LinuxProcessLookup : public ProcessLookup {
 public:
  std::optional<ProcessInfo> Find(const SocketQuery& q) override {
    bool v6 = false;
    std::string hex = ProcHex(q.local_ip, &v6);
    if (hex.empty()) return std::nullopt;
    std::string base = q.tcp ? "/proc/net/tcp" : "/proc/net/udp";
    unsigned long inode = FindInode(v6 ? base + "6" : base, hex, q.local_port, !q.tcp);
    if (inode == 0 && !v6) {
      // An IPv4 client of a dual-stack socket shows up in the v6 table as ::ffff:a.b.c.d.
      bool ignored;
      std::string mapped = ProcHex("::ffff:" + q.local_ip, &ignored);
      inode = FindInode(base + "6", mapped, q.local_port, !q.tcp);
    }
    if (inode == 0) return std::nullopt;
    return FindOwner(inode);
  }
};

}  // namespace

std::unique_ptr<ProcessLookup> MakeProcessLookup() { return std::make_unique<LinuxProcessLookup>(); }

}  // namespace corvex
