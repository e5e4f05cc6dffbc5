// The bulk half of a device's send path: a bounded queue of IP packets and one thread that hands them to
// the device in batches (one lock for their state, sealing spread over the device's CryptoPool, one
// sendmmsg). Urgent packets (small game datagrams) do not come here: they are sealed and sent on the
// caller's thread at once, so bulk sealing never delays them by more than the device lock's hold time,
// and a full bulk queue never drops them.
//
// A packet pushed while the stage is idle (queue empty, thread asleep, nobody else sending) is handed to
// the flush on the caller's thread at once: a steady trickle (lwIP's ACKs) costs no thread switch, and
// it delays the caller's next packet by one packet's work at most. Packets that find the stage busy are
// queued and go out in batches from the stage's thread, after everything pushed before them.
//
// Push never blocks on the queue: a full queue drops its oldest packet (a late bulk packet is worth less
// than a new one: TCP retransmits, and the newest data keeps the flow moving). The thread sleeps while
// the queue is empty; an idle stage uses no CPU.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace corvex::wg {

class SendStage {
 public:
  // Takes one batch, in queue order; runs on the stage's thread or on a pushing one, one call at a time.
  using Flush = std::function<void(std::span<const std::span<const uint8_t>> packets)>;
  static constexpr size_t kDefaultCapacity = 1024;
  static constexpr size_t kBatch = 64;

  explicit SendStage(Flush flush, size_t capacity = kDefaultCapacity);
  ~SendStage();
  SendStage(const SendStage&) = delete;
  SendStage& operator=(const SendStage&) = delete;

  // Copies the packet into the queue; from any thread.
  void Push(std::span<const uint8_t> packet);
  // Ends the thread after the batch in hand; what is still queued is dropped. Idempotent.
  void Stop();

  struct Counters {
    uint64_t pushed = 0, flushed = 0, dropped = 0, inline_flushed = 0;
  };
  Counters Stats() const;

 private:
  void Run();

  Flush flush_;
  mutable std::mutex mu_;
  std::mutex join_mu_;
  std::condition_variable wake_;
  std::vector<std::vector<uint8_t>> ring_;  // slots keep their capacity: no allocation per packet
  size_t head_ = 0, size_ = 0;
  bool sleeping_ = false, stop_ = false;
  bool flushing_ = false;  // a flush runs, on the thread or on a caller
  Counters counters_;
  std::thread thread_;
};

}  // namespace corvex::wg
