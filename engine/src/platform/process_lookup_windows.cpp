// Windows: the owner PID of a local TCP/UDP endpoint from GetExtendedTcpTable/GetExtendedUdpTable
// (IPv4 and IPv6 tables), then the image path from QueryFullProcessImageNameW.
#include "platform/process_lookup.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <vector>

namespace corvex {

namespace {

// Fetches one of the extended tables into `buf`; false when the OS refuses.
template <typename Fn>
bool FetchTable(Fn fetch, std::vector<unsigned char>* buf) {
  DWORD size = 0;
  fetch(nullptr, &size);
  for (int attempt = 0; attempt < 4; ++attempt) {
    buf->resize(size + 4096);
    size = static_cast<DWORD>(buf->size());
    DWORD rc = fetch(buf->data(), &size);
    if (rc == NO_ERROR) return true;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return false;
  }
  return false;
}

DWORD OwnerV4(bool tcp, const in_addr& addr, uint16_t port) {
  std::vector<unsigned char> buf;
  DWORD net_port = htons(port);
  if (tcp) {
    auto fetch = [](void* p, DWORD* s) { return GetExtendedTcpTable(p, s, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0); };
    if (!FetchTable(fetch, &buf)) return 0;
    auto* t = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i)
      if (t->table[i].dwLocalPort == net_port && t->table[i].dwLocalAddr == addr.s_addr) return t->table[i].dwOwningPid;
    return 0;
  }
  auto fetch = [](void* p, DWORD* s) { return GetExtendedUdpTable(p, s, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0); };
  if (!FetchTable(fetch, &buf)) return 0;
  auto* t = reinterpret_cast<MIB_UDPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i)
    if (t->table[i].dwLocalPort == net_port && (t->table[i].dwLocalAddr == addr.s_addr || t->table[i].dwLocalAddr == 0))
      return t->table[i].dwOwningPid;
  return 0;
}

DWORD OwnerV6(bool tcp, const in6_addr& addr, uint16_t port) {
  std::vector<unsigned char> buf;
  DWORD net_port = htons(port);
  static const unsigned char kZero[16] = {};
  if (tcp) {
    auto fetch = [](void* p, DWORD* s) { return GetExtendedTcpTable(p, s, FALSE, AF_INET6, TCP_TABLE_OWNER_PID_ALL, 0); };
    if (!FetchTable(fetch, &buf)) return 0;
    auto* t = reinterpret_cast<MIB_TCP6TABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i)
      if (t->table[i].dwLocalPort == net_port && std::memcmp(t->table[i].ucLocalAddr, &addr, 16) == 0)
        return t->table[i].dwOwningPid;
    return 0;
  }
  auto fetch = [](void* p, DWORD* s) { return GetExtendedUdpTable(p, s, FALSE, AF_INET6, UDP_TABLE_OWNER_PID, 0); };
  if (!FetchTable(fetch, &buf)) return 0;
  auto* t = reinterpret_cast<MIB_UDP6TABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i)
    if (t->table[i].dwLocalPort == net_port &&
        (std::memcmp(t->table[i].ucLocalAddr, &addr, 16) == 0 || std::memcmp(t->table[i].ucLocalAddr, kZero, 16) == 0))
      return t->table[i].dwOwningPid;
  return 0;
}

std::string Narrow(const wchar_t* w, int len) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<ProcessInfo> Describe(DWORD pid) {
  ProcessInfo info;
  info.pid = pid;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h) {
    wchar_t path[MAX_PATH * 4];
    DWORD len = static_cast<DWORD>(sizeof path / sizeof path[0]);
    if (QueryFullProcessImageNameW(h, 0, path, &len)) info.path = Narrow(path, static_cast<int>(len));
    CloseHandle(h);
  }
  auto slash = info.path.find_last_of("\\/");
  info.name = slash == std::string::npos ? info.path : info.path.substr(slash + 1);
  return info;
}

class WindowsProcessLookup : public ProcessLookup {
 public:
  std::optional<ProcessInfo> Find(const SocketQuery& q) override {
    in_addr v4{};
    in6_addr v6{};
    DWORD pid = 0;
    if (inet_pton(AF_INET, q.local_ip.c_str(), &v4) == 1) pid = OwnerV4(q.tcp, v4, q.local_port);
    else if (inet_pton(AF_INET6, q.local_ip.c_str(), &v6) == 1) pid = OwnerV6(q.tcp, v6, q.local_port);
    if (pid == 0) return std::nullopt;
    return Describe(pid);
  }
};

}  // namespace

std::unique_ptr<ProcessLookup> MakeProcessLookup() { return std::make_unique<WindowsProcessLookup>(); }

}  // namespace corvex
