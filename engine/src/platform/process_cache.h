// A ProcessLookup that remembers answers for a short while: a client opening many connections in
// a burst costs one scan of the OS tables, not one per connection.
#pragma once

#include "platform/process_lookup.h"

#include <chrono>
#include <map>
#include <mutex>
#include <tuple>

namespace corvex {

class CachedProcessLookup : public ProcessLookup {
 public:
  CachedProcessLookup(std::unique_ptr<ProcessLookup> inner, std::chrono::milliseconds ttl)
      : inner_(std::move(inner)), ttl_(ttl) {}
  std::optional<ProcessInfo> Find(const SocketQuery& q) override {
    auto key = std::make_tuple(q.tcp, q.local_ip, q.local_port);
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      auto it = cache_.find(key);
      if (it != cache_.end() && it->second.expires > now) return it->second.info;
      if (cache_.size() > 4096) cache_.clear();
    }
    auto info = inner_->Find(q);
    std::lock_guard lock(mu_);
    cache_[key] = Entry{info, now + ttl_};
    return info;
  }

 private:
  struct Entry {
    std::optional<ProcessInfo> info;
    std::chrono::steady_clock::time_point expires;
  };
  std::unique_ptr<ProcessLookup> inner_;
  std::chrono::milliseconds ttl_;
  std::mutex mu_;
  std::map<std::tuple<bool, std::string, uint16_t>, Entry> cache_;
};

}  // namespace corvex
