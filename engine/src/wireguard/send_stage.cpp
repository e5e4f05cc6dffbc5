#include "wireguard/send_stage.h"

#include <algorithm>

namespace corvex::wg {

SendStage::SendStage(Flush flush, size_t capacity) : flush_(std::move(flush)), ring_(std::max<size_t>(capacity, 1)) {
  thread_ = std::thread([this] { Run(); });
}

SendStage::~SendStage() { Stop(); }

void SendStage::Push(std::span<const uint8_t> packet) {
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    if (stop_) return;
    counters_.pushed++;
    if (size_ == 0 && !flushing_) {
      flushing_ = true;
      counters_.flushed++;
      counters_.inline_flushed++;
      lock.unlock();
      flush_(std::span<const std::span<const uint8_t>>(&packet, 1));
      lock.lock();
      flushing_ = false;
      // What others queued meanwhile is the thread's.
      wake = size_ > 0 && sleeping_;
      if (wake) sleeping_ = false;
    } else {
      if (size_ == ring_.size()) {
        head_ = (head_ + 1) % ring_.size();
        size_--;
        counters_.dropped++;
      }
      ring_[(head_ + size_) % ring_.size()].assign(packet.begin(), packet.end());
      size_++;
      // Only a sleeping thread needs the system call; a busy one finds the packet on its next round.
      wake = sleeping_ && !flushing_;
      if (wake) sleeping_ = false;
    }
  }
  if (wake) wake_.notify_one();
}

void SendStage::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    size_ = 0;
  }
  wake_.notify_one();
  std::lock_guard lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

SendStage::Counters SendStage::Stats() const {
  std::lock_guard lock(mu_);
  return counters_;
}

void SendStage::Run() {
  std::vector<std::vector<uint8_t>> batch(kBatch);
  std::vector<std::span<const uint8_t>> views;
  views.reserve(kBatch);
  for (;;) {
    size_t n = 0;
    {
      std::unique_lock lock(mu_);
      // A caller's flush runs: wait for it, so that queued packets never overtake it.
      while ((size_ == 0 || flushing_) && !stop_) {
        sleeping_ = true;
        wake_.wait(lock);
      }
      if (stop_) return;
      flushing_ = true;
      n = std::min(size_, kBatch);
      // Swapping hands the packets over without copying and gives the slots back buffers to reuse.
      for (size_t i = 0; i < n; ++i) batch[i].swap(ring_[(head_ + i) % ring_.size()]);
      head_ = (head_ + n) % ring_.size();
      size_ -= n;
      counters_.flushed += n;
    }
    views.clear();
    for (size_t i = 0; i < n; ++i) views.emplace_back(batch[i]);
    flush_(views);
    std::lock_guard lock(mu_);
    flushing_ = false;
  }
}

}  // namespace corvex::wg
