// corvex-owner: answers "which process holds the socket with this inode?" for one account, so that an
// engine run without CAP_SYS_PTRACE can still name the programs of other users (see socket_owners.h).
// usage: corvex-owner -listen <socket path> -allow <account name or uid>
#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serve.h"
#include "socket_owners.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: corvex-owner -listen <socket path> -allow <account name or uid>\n");
  return 2;
}

std::optional<uint32_t> AccountUid(const std::string& who) {
  if (const passwd* pw = ::getpwnam(who.c_str())) return pw->pw_uid;
  if (who.empty() || who.find_first_not_of("0123456789") != std::string::npos || who.size() > 10) return std::nullopt;
  unsigned long v = std::stoul(who);
  if (v > 0xffffffffUL) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, allow;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "-listen")
      path = argv[i + 1];
    else if (flag == "-allow")
      allow = argv[i + 1];
    else
      return Usage();
  }
  if (argc % 2 == 0 || path.empty() || allow.empty()) return Usage();
  auto uid = AccountUid(allow);
  if (!uid) {
    std::fprintf(stderr, "corvex-owner: no account %s\n", allow.c_str());
    return 1;
  }
  auto sockfs = corvex::owner::SockfsMountId();
  if (!sockfs) {
    std::fprintf(stderr, "corvex-owner: cannot read the socket mount id from /proc/self/fdinfo\n");
    return 1;
  }
  std::string error;
  int listener = corvex::owner::Listen(path, &error);
  if (listener < 0) {
    std::fprintf(stderr, "corvex-owner: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "corvex-owner: answering uid %u on %s\n", *uid, path.c_str());
  corvex::owner::SocketOwners owners(*sockfs);
  corvex::owner::Serve(listener, *uid, [&](const corvex::OwnerRequest& r) { return owners.Find(r); });
  return 1;
}
