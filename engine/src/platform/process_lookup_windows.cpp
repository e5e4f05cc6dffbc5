// Windows: the owner PID of a local TCP/UDP endpoint from GetExtendedTcpTable/GetExtendedUdpTable
// (IPv4 and IPv6 tables, each snapshot shared by the lookups of a few milliseconds), then the image
// path from QueryFullProcessImageNameW.
#include "platform/process_lookup.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/wintext.h"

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

// One fetched owner table: rows of (local address, local port, pid), TIME_WAIT rows (pid 0) left out.
struct Row {
  unsigned char addr[16];
  DWORD port;  // network order, as the table holds it
  DWORD pid;
};

std::vector<Row> FetchRows(bool tcp, bool v6) {
  std::vector<unsigned char> buf;
  std::vector<Row> rows;
  auto add = [&rows](const void* addr, size_t len, DWORD port, DWORD pid) {
    if (pid == 0) return;
    Row r{};
    std::memcpy(r.addr, addr, len);
    r.port = port;
    r.pid = pid;
    rows.push_back(r);
  };
  if (tcp && !v6) {
    auto fetch = [](void* p, DWORD* s) {
      return GetExtendedTcpTable(p, s, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    };
    if (!FetchTable(fetch, &buf)) return rows;
    auto* t = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i)
      add(&t->table[i].dwLocalAddr, 4, t->table[i].dwLocalPort, t->table[i].dwOwningPid);
  } else if (tcp) {
    auto fetch = [](void* p, DWORD* s) {
      return GetExtendedTcpTable(p, s, FALSE, AF_INET6, TCP_TABLE_OWNER_PID_ALL, 0);
    };
    if (!FetchTable(fetch, &buf)) return rows;
    auto* t = reinterpret_cast<MIB_TCP6TABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i)
      add(t->table[i].ucLocalAddr, 16, t->table[i].dwLocalPort, t->table[i].dwOwningPid);
  } else if (!v6) {
    auto fetch = [](void* p, DWORD* s) { return GetExtendedUdpTable(p, s, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0); };
    if (!FetchTable(fetch, &buf)) return rows;
    auto* t = reinterpret_cast<MIB_UDPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i)
      add(&t->table[i].dwLocalAddr, 4, t->table[i].dwLocalPort, t->table[i].dwOwningPid);
  } else {
    auto fetch = [](void* p, DWORD* s) { return GetExtendedUdpTable(p, s, FALSE, AF_INET6, UDP_TABLE_OWNER_PID, 0); };
    if (!FetchTable(fetch, &buf)) return rows;
    auto* t = reinterpret_cast<MIB_UDP6TABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i)
      add(t->table[i].ucLocalAddr, 16, t->table[i].dwLocalPort, t->table[i].dwOwningPid);
  }
  return rows;
}

// The owner of addr:port in one table; UDP sockets bound to the wildcard address count too.
DWORD OwnerIn(const std::vector<Row>& rows, bool tcp, const unsigned char* addr, size_t len, uint16_t port) {
  static const unsigned char kZero[16] = {};
  const DWORD net_port = htons(port);
  DWORD wildcard = 0;
  for (const Row& r : rows) {
    if (r.port != net_port) continue;
    if (std::memcmp(r.addr, addr, len) == 0) return r.pid;
    if (!tcp && wildcard == 0 && std::memcmp(r.addr, kZero, len) == 0) wildcard = r.pid;
  }
  return wildcard;
}

// Tables shared by every lookup within a few milliseconds: a burst of connections costs one fetch.
// A lookup that misses in a table fetched before it began fetches a fresh one, since its socket may
// be younger than the table. The lock guards only the slots, never a fetch.
class SharedTables {
 public:
  DWORD Owner(bool tcp, bool v6, const unsigned char* addr, size_t len, uint16_t port) {
    const auto began = std::chrono::steady_clock::now();
    Slot& slot = slots_[(tcp ? 2 : 0) + (v6 ? 1 : 0)];
    std::shared_ptr<const Snapshot> snap;
    {
      std::lock_guard lock(mu_);
      snap = slot.snap;
    }
    if (snap && began - snap->taken < kShareFor) {
      if (DWORD pid = OwnerIn(snap->rows, tcp, addr, len, port)) return pid;
      if (snap->taken >= began) return 0;
    }
    auto fresh = std::make_shared<Snapshot>();
    fresh->taken = std::chrono::steady_clock::now();
    fresh->rows = FetchRows(tcp, v6);
    {
      std::lock_guard lock(mu_);
      if (!slot.snap || slot.snap->taken < fresh->taken) slot.snap = fresh;
    }
    return OwnerIn(fresh->rows, tcp, addr, len, port);
  }

 private:
  static constexpr std::chrono::milliseconds kShareFor{5};
  struct Snapshot {
    std::chrono::steady_clock::time_point taken;
    std::vector<Row> rows;
  };
  struct Slot {
    std::shared_ptr<const Snapshot> snap;
  };
  std::mutex mu_;
  Slot slots_[4];
};

std::optional<ProcessInfo> Describe(DWORD pid) {
  ProcessInfo info;
  info.pid = pid;
  if (OwnedHandle h{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)}) {
    wchar_t path[MAX_PATH * 4];
    DWORD len = static_cast<DWORD>(sizeof path / sizeof path[0]);
    if (QueryFullProcessImageNameW(h.get(), 0, path, &len)) info.path = Narrow({path, len});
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
    if (inet_pton(AF_INET, q.local_ip.c_str(), &v4) == 1)
      pid = tables_.Owner(q.tcp, false, reinterpret_cast<const unsigned char*>(&v4), 4, q.local_port);
    else if (inet_pton(AF_INET6, q.local_ip.c_str(), &v6) == 1)
      pid = tables_.Owner(q.tcp, true, reinterpret_cast<const unsigned char*>(&v6), 16, q.local_port);
    if (pid == 0) return std::nullopt;
    return Describe(pid);
  }

 private:
  SharedTables tables_;
};

}  // namespace

std::unique_ptr<ProcessLookup> MakeProcessLookup(const std::string& /*owner_helper*/) {
  return std::make_unique<WindowsProcessLookup>();
}

}  // namespace corvex
