// The engine's side of the owner helper (platform/owner_wire.h): for a socket of another user, whose
// /proc/<pid>/fd this process may not read, the helper at a Unix socket path says which process holds
// it. Linux only (process_lookup_linux.cpp is its one user).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/owner_wire.h"

namespace corvex {

class OwnerHelper {
 public:
  explicit OwnerHelper(std::string socket_path) : path_(std::move(socket_path)) {}
  // The holder of socket `inode` (of `uid`): a remembered answer while its process lives, else the
  // helper's. nullopt when the helper does not know, does not answer within a second, or is not there.
  // Blocking; safe from any thread (the cache's lock is never held across a system call).
  std::optional<OwnerAnswer> Find(uint64_t inode, uint32_t uid);

 private:
  std::optional<OwnerAnswer> Cached(uint64_t inode);
  std::optional<OwnerAnswer> Ask(const OwnerRequest& r) const;

  std::string path_;
  std::mutex mu_;
  std::unordered_map<uint64_t, OwnerAnswer> answers_;  // inode -> answer
};

}  // namespace corvex
