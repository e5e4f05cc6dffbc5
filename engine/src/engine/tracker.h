// Live connections and traffic totals. Every proxied connection (and every routed UDP destination)
// is registered here while it lives; the Clash API lists, counts and closes them.
//
// Thread-safety: all members may be called from any thread. Byte counters are atomics; the table is
// under one mutex that is never held while a closer runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/metadata.h"

namespace corvex {

struct TrafficTotals {
  std::atomic<uint64_t> upload{0};
  std::atomic<uint64_t> download{0};
};

// One live connection. Sessions count bytes into it; the tracker keeps it until Remove.
class TrackedConnection {
 public:
  TrackedConnection(std::string id, Metadata meta, std::vector<std::string> chains, std::string rule,
                    std::string rule_payload, std::shared_ptr<TrafficTotals> totals);
  const std::string& id() const { return id_; }
  const Metadata& metadata() const { return meta_; }
  const std::vector<std::string>& chains() const { return chains_; }  // outbound tag first, as Clash shows it
  const std::string& rule() const { return rule_; }                   // e.g. "process_name", "final"
  const std::string& rule_payload() const { return rule_payload_; }   // e.g. "game.exe"
  std::chrono::system_clock::time_point start() const { return start_; }
  uint64_t upload() const { return upload_.load(std::memory_order_relaxed); }
  uint64_t download() const { return download_.load(std::memory_order_relaxed); }

  // Client -> remote bytes; also counted into the engine totals.
  void AddUpload(uint64_t n);
  // Remote -> client bytes; also counted into the engine totals.
  void AddDownload(uint64_t n);
  // The session's way to end itself from any thread (it posts to its own executor). Set once by the
  // session before the connection is published; a no-op when never set.
  void SetCloser(std::function<void()> closer);
  void RequestClose();

 private:
  const std::string id_;
  const Metadata meta_;
  const std::vector<std::string> chains_;
  const std::string rule_, rule_payload_;
  const std::chrono::system_clock::time_point start_;
  std::atomic<uint64_t> upload_{0}, download_{0};
  std::shared_ptr<TrafficTotals> totals_;
  std::mutex closer_mu_;
  std::function<void()> closer_;
};

class Tracker {
 public:
  Tracker();
  // Registers a new connection with a fresh UUID id.
  std::shared_ptr<TrackedConnection> Add(Metadata meta, std::vector<std::string> chains, std::string rule,
                                         std::string rule_payload);
  // Forgets a connection (its session ended). Unknown ids are ignored.
  void Remove(const std::string& id);
  // A copy of the live table, oldest first.
  std::vector<std::shared_ptr<TrackedConnection>> Snapshot() const;
  size_t Count() const;
  uint64_t UploadTotal() const { return totals_->upload.load(std::memory_order_relaxed); }
  uint64_t DownloadTotal() const { return totals_->download.load(std::memory_order_relaxed); }
  // Asks one connection to close; false when the id is unknown.
  bool Close(const std::string& id);
  // Asks every live connection to close.
  void CloseAll();
  // Forgets every connection. The engine calls it before its io_context goes: a connection's closer
  // holds an executor of that context, which must not outlive it.
  void Clear();

 private:
  std::shared_ptr<TrafficTotals> totals_;
  mutable std::mutex mu_;
  // By id, with the connection's place in `order_`; both kept in step under mu_, so that removing one
  // of many live connections costs no walk over the others.
  std::map<std::string, std::pair<std::shared_ptr<TrackedConnection>, uint64_t>> live_;
  std::map<uint64_t, std::shared_ptr<TrackedConnection>> order_;  // insertion order for Snapshot
  uint64_t next_ = 0;
};

}  // namespace corvex
