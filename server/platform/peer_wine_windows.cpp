// The host kernel's socket table through Wine's \\?\unix\ paths. Only a program whose ntdll is Wine's
// (it exports wine_get_version, which no Windows ntdll has) takes this way.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <string>
#include <vector>

#include "platform/peer_wine.h"
#include "platform/procnet.h"

namespace zt {

namespace {

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A /proc file reports no size, so it is read to its end (a busy machine's socket table runs to tens of
// megabytes); bounded all the same.
std::optional<std::string> readHostFile(const wchar_t* path) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  std::vector<char> buf(1 << 18);
  DWORD n = 0;
  while (out.size() < (64u << 20) && ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) && n > 0)
    out.append(buf.data(), n);
  CloseHandle(h);
  return out;
}

bool toEnd(const std::string& ip, std::uint16_t port, procNetEnd& end) {
  end.port = port;
  end.v6 = false;
  if (inet_pton(AF_INET, ip.c_str(), end.addr.data()) == 1) return true;
  end.v6 = true;
  return inet_pton(AF_INET6, ip.c_str(), end.addr.data()) == 1;
}

}  // namespace

std::optional<PeerLookup> wineHostPeerLookup(const TcpEnds& ends) {
  if (!underWine()) return std::nullopt;
  // The peer's socket: its local end is our remote one.
  procNetEnd peerLocal, peerRemote;
  if (!toEnd(ends.remoteIp, ends.remotePort, peerLocal) || !toEnd(ends.localIp, ends.localPort, peerRemote) ||
      peerLocal.v6 != peerRemote.v6)
    return PeerLookup{std::nullopt, "not an address pair of one family: " + ends.remoteIp + ", " + ends.localIp};
  auto table = readHostFile(peerLocal.v6 ? L"\\\\?\\unix\\proc\\net\\tcp6" : L"\\\\?\\unix\\proc\\net\\tcp");
  if (!table) return PeerLookup{std::nullopt, "Wine: the host's socket table cannot be read"};
  auto uid = procNetTcpUid(*table, peerLocal, peerRemote);
  if (!uid) return PeerLookup{std::nullopt, "no socket of the host is the peer's end of the connection"};
  // Wine's server opens files for its processes, so /proc/self is the server: it runs as the Unix account
  // of every process it serves (it refuses any other), this one included.
  auto status = readHostFile(L"\\\\?\\unix\\proc\\self\\status");
  auto self = status ? procStatusUid(*status) : std::nullopt;
  if (!self) return PeerLookup{std::nullopt, "Wine: this program's Unix account cannot be read"};
  PeerAccount a;
  a.name = "uid " + std::to_string(*uid) + " (Wine)";
  a.self = *uid == *self;
  a.admin = *uid == 0;
  return PeerLookup{a, ""};
}

}  // namespace zt
