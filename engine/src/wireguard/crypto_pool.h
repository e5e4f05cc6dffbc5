// A few helper threads that seal or open the packets of one large batch together with the thread that
// owns the batch. The caller always takes part, so a pool without helpers (one core) is the plain loop,
// and a batch completes in the caller's order of results. Idle helpers sleep on a condition variable.
//
// Threads: ForEach may run from several threads at once (the sender stage and the receive loop); each
// call completes on its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvex::wg {

class CryptoPool {
 public:
  // `helpers` threads besides the callers; 0 runs everything on the caller.
  explicit CryptoPool(int helpers);
  ~CryptoPool();
  CryptoPool(const CryptoPool&) = delete;
  CryptoPool& operator=(const CryptoPool&) = delete;

  // Helpers for this machine: about half its cores, at most three, so that a busy tunnel leaves cores to
  // the rest of the engine and to the system.
  static int HelpersForThisMachine();

  // Runs fn(i) for every i below n and returns when all have run. fn must not throw.
  void ForEach(size_t n, const std::function<void(size_t)>& fn);
  int Helpers() const { return static_cast<int>(threads_.size()); }

 private:
  // Fewer indices per thread than this are not worth waking one (a wake-up costs about as much as sealing
  // a handful of full-sized packets).
  static constexpr size_t kPerHelper = 8;
  struct Call;
  void Help();
  static void Work(Call& call);

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::vector<Call*> calls_;  // calls with indices left to take
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvex::wg
