// The open UDP flows of an inbound, one per client socket, for every inbound that relays datagrams
// (the TUN's and the direct inbound's). A flow is found or opened per datagram, kept alive by traffic
// either way (answers touch it through its FlowActivity, without the table's lock), closed once idle
// longer than the table's idle time, and the table holds at most `cap` flows: a new client beyond that
// gets none until a flow ends. Time comes from the clock given, so tests drive it.
//
// Thread-safe: one mutex, never held while a flow closes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/dispatcher.h"

namespace corvex {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

inline SteadyClock SystemSteadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

// When a flow last carried a datagram, either way.
class FlowActivity {
 public:
  explicit FlowActivity(SteadyClock clock) : clock_(std::move(clock)) { Touch(); }
  void Touch() { last_.store(clock_().time_since_epoch().count(), std::memory_order_relaxed); }
  std::chrono::steady_clock::time_point Last() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_.load()));
  }

 private:
  SteadyClock clock_;
  std::atomic<std::chrono::steady_clock::rep> last_{0};
};

template <typename Key>
class UdpFlowTable {
 public:
  struct Entry {
    std::shared_ptr<UdpFlow> flow;
    Executor ex;  // where the flow runs
    std::shared_ptr<FlowActivity> activity;
  };
  // Makes the flow of a new client; `activity` is what its answers touch. A null flow opens none.
  using Opener = std::function<std::shared_ptr<UdpFlow>(const std::shared_ptr<FlowActivity>& activity)>;

  UdpFlowTable(std::chrono::steady_clock::duration idle, size_t cap, SteadyClock clock = SystemSteadyClock())
      : idle_(idle), cap_(cap), clock_(std::move(clock)) {}
  ~UdpFlowTable() { CloseAll(); }

  // The flow of `key`, touched; opened on `ex` with `open` when there is none and the table has room.
  std::optional<Entry> Get(const Key& key, Executor ex, const Opener& open) {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    auto it = flows_.find(key);
    if (it == flows_.end()) {
      if (flows_.size() >= cap_) return std::nullopt;
      Entry e;
      e.ex = std::move(ex);
      e.activity = std::make_shared<FlowActivity>(clock_);
      e.flow = open(e.activity);
      if (!e.flow) return std::nullopt;
      it = flows_.emplace(key, std::move(e)).first;
    }
    it->second.activity->Touch();
    return it->second;
  }
  // Closes the flows idle for longer than the idle time; how many it closed.
  size_t Sweep() {
    std::vector<std::shared_ptr<UdpFlow>> idle;
    {
      std::lock_guard lock(mu_);
      auto cutoff = clock_() - idle_;
      for (auto it = flows_.begin(); it != flows_.end();) {
        if (it->second.activity->Last() > cutoff) {
          ++it;
          continue;
        }
        idle.push_back(std::move(it->second.flow));
        it = flows_.erase(it);
      }
    }
    for (auto& f : idle) f->Close();
    return idle.size();
  }
  // Closes every flow; later Gets open none.
  void CloseAll() {
    std::map<Key, Entry> flows;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      flows.swap(flows_);
    }
    for (auto& [key, e] : flows) e.flow->Close();
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return flows_.size();
  }

 private:
  const std::chrono::steady_clock::duration idle_;
  const size_t cap_;
  SteadyClock clock_;
  mutable std::mutex mu_;
  std::map<Key, Entry> flows_;
  bool closed_ = false;
};

}  // namespace corvex
