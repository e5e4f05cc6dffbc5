// A uid classified against this process from the user and group databases (Linux and macOS).
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/peer.h"

namespace zt {

namespace {

struct userEntry {
  std::string name;
  gid_t gid = 0;
};

std::optional<userEntry> userOf(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return userEntry{pw.pw_name, pw.pw_gid};
}

std::optional<gid_t> groupId(const char* name) {
  std::vector<char> buf(65536);
  group gr{};
  group* found = nullptr;
  if (getgrnam_r(name, &gr, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return gr.gr_gid;
}

// Primary and supplementary groups alike, as a login of that user would get them. The group type is
// taken from getgrouplist itself: gid_t on Linux, int on macOS.
template <typename G>
bool inGroupVia(int (*list)(const char*, G, G*, int*), const userEntry& user, gid_t want) {
  if (user.gid == want) return true;
  int n = 64;
  for (int attempt = 0; attempt < 4; attempt++) {
    std::vector<G> groups(static_cast<std::size_t>(n));
    int got = n;
    if (list(user.name.c_str(), static_cast<G>(user.gid), groups.data(), &got) >= 0)
      return std::find(groups.begin(), groups.begin() + got, static_cast<G>(want)) != groups.begin() + got;
    n = std::max(got, n * 4);
  }
  return false;
}

}  // namespace

PeerAccount posixAccount(std::uint32_t uid) {
  PeerAccount a;
  a.admin = uid == 0;
  a.self = uid == geteuid();
  a.name = "uid " + std::to_string(uid);
  auto user = userOf(uid);
  if (!user) return a;
  a.name += " (" + user->name + ")";
  a.service = user->name == kServiceAccount;
  if (auto op = groupId(kOperatorGroup)) a.operatorMember = inGroupVia(&getgrouplist, *user, *op);
  return a;
}

}  // namespace zt
