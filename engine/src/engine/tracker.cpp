/*
 * Registers connections under random ids and keeps each in two maps, one by id and one by sequence
 * number, that change together under one mutex. Bytes are added to the connection and to the
 * totals that all connections of a tracker share. Closing only calls the closer the session
 * installed; the entry stays until Remove or Clear.
 */
#include "engine/tracker.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

namespace corvex {

namespace {
// Random (version 4) UUID, the id form Clash dashboards expect.
std::string NewUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    static std::atomic<uint64_t> fallback{1};
    uint64_t n = fallback.fetch_add(1);
    // Without random bytes the counter fills both halves, low byte first: n = 1 ends up as
    // 01000000-0000-4000-8100-000000000000 after the two lines below.
    for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(n >> ((i % 8) * 8));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 dashes and the terminating zero.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}
}  // namespace

TrackedConnection::TrackedConnection(std::string id, Metadata meta, std::vector<std::string> chains, std::string rule,
                                     std::string rule_payload, std::shared_ptr<TrafficTotals> totals)
    : id_(std::move(id)),
      meta_(std::move(meta)),
      chains_(std::move(chains)),
      rule_(std::move(rule)),
      rule_payload_(std::move(rule_payload)),
      start_(std::chrono::system_clock::now()),
      totals_(std::move(totals)) {}

void TrackedConnection::AddUpload(uint64_t n) {
  // Relaxed order is enough, as no other data is published through these counters.
  upload_.fetch_add(n, std::memory_order_relaxed);
  totals_->upload.fetch_add(n, std::memory_order_relaxed);
}

void TrackedConnection::AddDownload(uint64_t n) {
  download_.fetch_add(n, std::memory_order_relaxed);
  totals_->download.fetch_add(n, std::memory_order_relaxed);
}

void TrackedConnection::SetCloser(std::function<void()> closer) {
  std::lock_guard lock(closer_mu_);
  closer_ = std::move(closer);
}

void TrackedConnection::RequestClose() {
  std::function<void()> c;
  {
    std::lock_guard lock(closer_mu_);
    // Copied so that the call runs without the lock; a closer that calls SetCloser would otherwise
    // deadlock.
    c = closer_;
  }
  if (c) c();
}

Tracker::Tracker() : totals_(std::make_shared<TrafficTotals>()) {}

std::shared_ptr<TrackedConnection> Tracker::Add(Metadata meta, std::vector<std::string> chains, std::string rule,
                                                std::string rule_payload) {
  auto c = std::make_shared<TrackedConnection>(NewUuid(), std::move(meta), std::move(chains), std::move(rule),
                                               std::move(rule_payload), totals_);
  std::lock_guard lock(mu_);
  // Taken under the same lock as the inserts, so that sequence order is the order of registration.
  const uint64_t seq = next_++;
  live_[c->id()] = {c, seq};
  order_.emplace(seq, c);
  return c;
}

void Tracker::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  // Must come before the erase below, which destroys the sequence number it reads.
  order_.erase(it->second.second);
  live_.erase(it);
}

std::vector<std::shared_ptr<TrackedConnection>> Tracker::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<TrackedConnection>> out;
  out.reserve(order_.size());
  for (const auto& [seq, c] : order_) out.push_back(c);
  return out;
}

size_t Tracker::Count() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

bool Tracker::Close(const std::string& id) {
  std::shared_ptr<TrackedConnection> c;
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return false;
    // This reference keeps the connection alive if Remove runs between the unlock and the request.
    c = it->second.first;
  }
  c->RequestClose();
  return true;
}

void Tracker::CloseAll() {
  // Walks a copy, so closers may lead to Remove meanwhile; a connection added after the copy is
  // not asked.
  for (auto& c : Snapshot()) c->RequestClose();
}

void Tracker::Clear() {
  decltype(live_) gone;
  decltype(order_) gone_order;
  {
    std::lock_guard lock(mu_);
    gone.swap(live_);
    gone_order.swap(order_);
  }
  // `gone` is released here, outside the lock: a connection's last owner may run its closer's destructor.
}

}  // namespace corvex
