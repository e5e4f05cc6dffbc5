// The peer's owner on Windows: the TCP table names the process that owns the peer's end of the
// connection; that process's token names its user. Administrators count only with the group enabled
// (an elevated token), so an unelevated program of an administrator is judged by its user alone.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>
// clang-format on

#include <memory>
#include <vector>

#include "platform/peer.h"
#include "platform/peer_wine.h"
#include "platform/wintext.h"

namespace zt {

namespace {

// Reads the calling thread's last error code, which a later API call can overwrite, so it belongs
// close behind the call that failed.
std::string lastError(const char* what) {
  return std::string(what) + " failed: error " + std::to_string(GetLastError());
}

// Calls GetExtendedTcpTable until the buffer is large enough.
std::vector<char> tcpTable(ULONG family) {
  std::vector<char> buf(16384);
  for (int attempt = 0; attempt < 5; attempt++) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) break;
    // The failed call has put the needed size into `size`; the extra 4096 bytes leave room for
    // connections opened before the next attempt.
    buf.resize(size + 4096);
  }
  return {};
}

// The pid owning the socket whose local end is `remote` and remote end `local`; 0 when none.
DWORD ownerPid(const TcpEnds& ends) {
  IN_ADDR l4{}, r4{};
  IN6_ADDR l6{}, r6{};
  // The table keeps ports in network byte order, so the wanted ones are swapped once here: 443
  // (0x01BB) is compared as 0xBB01 on a little-endian machine.
  u_short lport = htons(ends.localPort), rport = htons(ends.remotePort);
  if (inet_pton(AF_INET, ends.localIp.c_str(), &l4) == 1 && inet_pton(AF_INET, ends.remoteIp.c_str(), &r4) == 1) {
    auto buf = tcpTable(AF_INET);
    if (buf.empty()) return 0;
    auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; i++) {
      const auto& row = t->table[i];
      if (row.dwLocalAddr == r4.S_un.S_addr && row.dwLocalPort == rport && row.dwRemoteAddr == l4.S_un.S_addr &&
          row.dwRemotePort == lport)
        return row.dwOwningPid;
    }
    return 0;
  }
  // A pair of mixed families passes neither this test nor the IPv4 one and ends as 0, the same
  // answer as no owner.
  if (inet_pton(AF_INET6, ends.localIp.c_str(), &l6) != 1 || inet_pton(AF_INET6, ends.remoteIp.c_str(), &r6) != 1)
    return 0;
  auto buf = tcpTable(AF_INET6);
  if (buf.empty()) return 0;
  auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < t->dwNumEntries; i++) {
    const auto& row = t->table[i];
    if (memcmp(row.ucLocalAddr, &r6, 16) == 0 && row.dwLocalPort == rport && memcmp(row.ucRemoteAddr, &l6, 16) == 0 &&
        row.dwRemotePort == lport)
      return row.dwOwningPid;
  }
  return 0;
}

// The first call only asks for the size. The returned structure holds SID pointers into this same
// buffer, so the buffer must outlive every SID taken from it.
std::vector<char> tokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  DWORD size = 0;
  GetTokenInformation(token, cls, nullptr, 0, &size);
  std::vector<char> buf(size);
  if (size == 0 || !GetTokenInformation(token, cls, buf.data(), size, &size)) return {};
  return buf;
}

// Gives DOMAIN\name, or the SID's S-1-... text when no account name is found, or "?" when even
// that conversion fails.
std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD n = 256, d = 256;
  SID_NAME_USE use;
  std::wstring text;
  if (LookupAccountSidW(nullptr, sid, name, &n, domain, &d, &use)) {
    text = std::wstring(domain) + L"\\" + name;
  } else {
    wchar_t* s = nullptr;
    if (!ConvertSidToStringSidW(sid, &s)) return "?";
    text = s;
    LocalFree(s);
  }
  return narrow(text);
}

bool enabledAdministrators(HANDLE token) {
  auto buf = tokenInfo(token, TokenGroups);
  if (buf.empty()) return false;
  auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf.data());
  for (DWORD i = 0; i < groups->GroupCount; i++) {
    const auto& g = groups->Groups[i];
    // Without elevation the group can still be listed, but as deny-only and without the enabled
    // flag, so presence alone is not enough.
    if ((g.Attributes & SE_GROUP_ENABLED) && IsWellKnownSid(g.Sid, WinBuiltinAdministratorsSid)) return true;
  }
  return false;
}

// The caller must close `*tokenOut`, which is set even when reading the user then fails; it stays
// untouched if the token cannot be opened.
std::vector<char> processUser(HANDLE process, HANDLE* tokenOut) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  *tokenOut = token;
  return tokenInfo(token, TokenUser);
}

}  // namespace

PeerLookup systemPeerLookup(const TcpEnds& ends) {
  // Any answer from the Wine path is final, an error included; only nullopt leads on to the TCP
  // table.
  if (auto host = wineHostPeerLookup(ends)) return *host;
  DWORD pid = ownerPid(ends);
  if (pid == 0) return {std::nullopt, "no process owns the peer's end of the connection"};
  ownedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {std::nullopt, lastError("OpenProcess")};
  HANDLE rawToken = nullptr, rawSelf = nullptr;
  auto user = processUser(process.get(), &rawToken);
  ownedHandle token(rawToken);
  auto self = processUser(GetCurrentProcess(), &rawSelf);
  ownedHandle selfToken(rawSelf);
  if (user.empty() || self.empty()) return {std::nullopt, lastError("OpenProcessToken")};
  // Both SIDs point into `user` and `self`, so these buffers must stay alive and unchanged until
  // the last comparison below.
  PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  PSID selfSid = reinterpret_cast<const TOKEN_USER*>(self.data())->User.Sid;
  PeerAccount a;
  a.name = accountName(sid);
  a.self = EqualSid(sid, selfSid) != 0;
  // LocalSystem counts by its user SID alone, with no look at the token's groups.
  a.admin = IsWellKnownSid(sid, WinLocalSystemSid) || enabledAdministrators(token.get());
  return {a, ""};
}

}  // namespace zt
