// Who is at the other end of a loopback TCP connection. The backend asks it of every control API caller;
// the client asks it of the listener before it sends a token. Both ask the same question from opposite
// ends: the account owning the peer's socket, as the operating system reports it (Linux: the socket's
// uid through sock_diag; Windows: the owning process of the peer port from the TCP table and its token's
// user; macOS: the peer's process through libproc). Standard library only, so that the client links it
// and the Windows file includes it beside <windows.h>.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zt {

// The group whose members may drive the backend (Linux), and the packaged service's account.
inline constexpr const char* kOperatorGroup = "zintrail";
inline constexpr const char* kServiceAccount = "zintrail";

// One TCP connection as this process sees it.
struct TcpEnds {
  std::string localIp;
  std::uint16_t localPort = 0;
  std::string remoteIp;
  std::uint16_t remotePort = 0;
};

// The account owning a socket, classified against this process.
struct PeerAccount {
  std::string name;             // for messages and log lines: "uid 1001 (alice)", "PC\\alice"
  bool admin = false;           // root, SYSTEM, or a member of Administrators with the group enabled
  bool self = false;            // the account this process runs as
  bool operatorMember = false;  // Linux and macOS: a member of kOperatorGroup
  bool service = false;         // the packaged service's own account (kServiceAccount)
};

// The owner of the peer's socket, or why the system could not tell.
struct PeerLookup {
  std::optional<PeerAccount> account;
  std::string error;
};

using peerLookupFn = std::function<PeerLookup(const TcpEnds&)>;

// The process-wide slot the control API and the client ask; tests put a fake in, and assign
// systemPeerLookup back. Replaced only while no connection is served.
peerLookupFn& peerLookupSlot();
// This platform's lookup (peer_<os>.cpp).
PeerLookup systemPeerLookup(const TcpEnds& ends);

// Who may drive the backend: root or Administrators, the backend's own account, the operator group.
bool mayDriveBackend(const PeerAccount& caller);
// Whom the client trusts with a token: root or Administrators, the service's account, the user itself.
bool mayReceiveToken(const PeerAccount& listener);

// POSIX only (peer_posix.cpp): `uid` classified against this process and the operator group.
PeerAccount posixAccount(std::uint32_t uid);

}  // namespace zt
