// The learner's observations on Linux, read from /proc: established TCP connections (state 01) of
// /proc/net/tcp and tcp6 by socket inode, the inodes' owners through the "socket:[inode]" links in
// /proc/<pid>/fd, and process names from /proc/<pid>/comm. Processes come and go during the walk, and
// other users' descriptors are unreadable without privileges: such entries are skipped quietly.
#include <charconv>
#include <fstream>
#include <sstream>

#include "document/config.h"
#include "monitor/learner.h"

namespace zt {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEstablished = "01";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lower-case name in /proc/<pid>/comm, or empty.
std::string commName(const fs::path& pidDir) {
  std::string text = readFile(pidDir / "comm");
  return lowerName(trimSpace(text));
}

bool isPidDir(const fs::directory_entry& e) {
  const std::string name = e.path().filename().string();
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// Visits /proc/<pid> directories; vanished or unreadable entries end nothing.
template <typename F>
void forEachProcess(const fs::path& procRoot, F visit) {
  std::error_code ec;
  for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec))
    if (isPidDir(*it)) visit(it->path());
}

// The inode of a "socket:[inode]" descriptor link, or 0.
unsigned long socketInode(const fs::path& fdLink) {
  std::error_code ec;
  const std::string target = fs::read_symlink(fdLink, ec).string();
  if (ec || target.rfind("socket:[", 0) != 0 || target.back() != ']') return 0;
  unsigned long inode = 0;
  const char* first = target.data() + 8;
  const char* last = target.data() + target.size() - 1;
  auto [p, err] = std::from_chars(first, last, inode);
  return err == std::errc() && p == last ? inode : 0;
}

}  // namespace

std::map<unsigned long, int> parseProcNetTcp(const std::string& text) {
  std::map<unsigned long, int> out;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // column headings
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inodeText;
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inodeText)) continue;
    auto colon = remote.rfind(':');
    if (state != kEstablished || colon == std::string::npos) continue;
    int port = 0;
    unsigned long inode = 0;
    auto [pp, pe] = std::from_chars(remote.data() + colon + 1, remote.data() + remote.size(), port, 16);
    auto [ip, ie] = std::from_chars(inodeText.data(), inodeText.data() + inodeText.size(), inode);
    if (pe != std::errc() || pp != remote.data() + remote.size() || ie != std::errc() || inode == 0) continue;
    out.emplace(inode, port);
  }
  return out;
}

std::map<int, std::string> procScanGamePorts(const std::set<std::string>& games, const fs::path& procRoot) {
  if (games.empty()) return {};
  std::map<unsigned long, int> ports = parseProcNetTcp(readFile(procRoot / "net" / "tcp"));
  ports.merge(parseProcNetTcp(readFile(procRoot / "net" / "tcp6")));
  std::map<int, std::string> seen;
  forEachProcess(procRoot, [&](const fs::path& pidDir) {
    std::string name;  // read once, for the first socket of a learnable connection
    std::error_code ec;
    for (fs::directory_iterator it(pidDir / "fd", ec), end; !ec && it != end; it.increment(ec)) {
      auto port = ports.find(socketInode(it->path()));
      if (port == ports.end() || !learnablePort(port->second) || seen.count(port->second)) continue;
      if (name.empty()) name = commName(pidDir);
      if (isListedGame(name, games)) seen.emplace(port->second, name);
    }
  });
  return seen;
}

std::vector<std::string> procRunningGameProcs(const fs::path& procRoot) {
  std::set<std::string> running;
  forEachProcess(procRoot, [&](const fs::path& pidDir) {
    if (std::string name = commName(pidDir); !name.empty()) running.insert(std::move(name));
  });
  std::vector<std::string> found;
  for (const auto& launcher : launcherProcs) {
    const std::string bare = launcher.substr(0, launcher.size() - 4);  // every launcher name ends in ".exe"
    if (running.count(bare) || running.count(launcher)) found.push_back(launcher);
  }
  return found;
}

learnerQueries platformLearnerQueries() {
  return {[](const std::set<std::string>& games) { return procScanGamePorts(games); },
          [] { return procRunningGameProcs(); }};
}

}  // namespace zt
