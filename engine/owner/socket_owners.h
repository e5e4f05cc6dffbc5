// Which process holds a socket, for the owner helper. It runs with CAP_SYS_PTRACE as its only privilege,
// which opens /proc/<pid>/fdinfo and /proc/<pid>/exe of every process (the ptrace access check) but not
// /proc/<pid>/fd (a directory of mode 0500 owned by the process's user: a DAC check the capability does
// not pass). So sockets are found by the "mnt_id:" and "ino:" lines of fdinfo: an inode of the sockets'
// own internal mount is that socket.
// Single-threaded: the helper answers one request at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/owner_wire.h"

namespace corvex::owner {

struct FdInfo {
  uint64_t mnt_id = 0;
  uint64_t ino = 0;
};

// The two lines of one /proc/<pid>/fdinfo/<fd> text; nullopt when either is missing.
std::optional<FdInfo> ParseFdInfo(std::string_view text);

// Full walks of /proc allowed: `burst` at once, refilled at `per_second`. Lookups that the index or the
// recent owners answer cost nothing; only misses walk, so a flood of unknown inodes cannot keep the
// helper walking.
class WalkBudget {
 public:
  using Clock = std::chrono::steady_clock;
  WalkBudget(double per_second, double burst) : rate_(per_second), burst_(burst), tokens_(burst) {}
  bool Take(Clock::time_point now);

 private:
  double rate_, burst_, tokens_;
  std::optional<Clock::time_point> last_;
};

class SocketOwners {
 public:
  // `sockfs_mnt`: the mount id of sockets (see SockfsMountId).
  explicit SocketOwners(uint64_t sockfs_mnt, WalkBudget budget = WalkBudget(20, 40))
      : sockfs_mnt_(sockfs_mnt), budget_(budget) {}
  // The process holding socket `inode` (processes of `uid` are walked first), or nullopt.
  std::optional<OwnerAnswer> Find(const OwnerRequest& r);

 private:
  std::optional<uint32_t> Known(uint64_t inode);
  bool Learn(uint32_t pid, uint64_t inode);
  std::optional<uint32_t> Walk(const OwnerRequest& r);

  uint64_t sockfs_mnt_;
  std::unordered_map<uint64_t, uint32_t> owners_;  // inode -> pid, from earlier walks
  std::vector<uint32_t> recent_;                   // the owners of the last answers, latest first
  WalkBudget budget_;
};

// The mount id that every socket's fdinfo names, read from a socket of our own; nullopt when unreadable.
std::optional<uint64_t> SockfsMountId();

}  // namespace corvex::owner
