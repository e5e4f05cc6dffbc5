// What the backend's background loops share: the one-shot stop signal they wait on, the clock that tests
// move instead of sleeping, the guard that keeps a failing cycle from ending its loop, the ticker beat,
// and the thread that owns a loop. A loop waits on a signal of its own; the thread's stop token closes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zt {

using HealthClock = std::chrono::steady_clock;

// A one-shot signal: closed once, waited on with a deadline. A wake ends one wait early without closing.
class stopSignal {
 public:
  void close();
  bool closed() const;
  // Ends the current wait, or the next one when none is under way, as if its deadline had passed.
  void wake();
  // Waits until the signal closes, a wake comes or `deadline` passes; true when closed.
  bool waitUntil(HealthClock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool woken_ = false;
};

// The time source of the background loops; tests move a fake one instead of sleeping.
struct loopClock {
  virtual ~loopClock() = default;
  virtual HealthClock::time_point now() = 0;
  // Waits on `sig` until `deadline`; true when the signal closed.
  virtual bool waitUntil(stopSignal& sig, HealthClock::time_point deadline) = 0;
};
loopClock& realLoopClock();

// Runs `cycle`, logging an unexpected failure as `panicPrefix` and its description; never throws.
void guardedCycle(const char* panicPrefix, const std::function<void()>& cycle);

// Runs `cycle` at once and then `period` after each cycle ended (or at once when woken), until `sig`
// closes. Each cycle is guarded, a failure logged with `panicPrefix`.
void runBeatLoop(stopSignal& sig, loopClock& clock, std::chrono::seconds period, const char* panicPrefix,
                 const std::function<void()>& cycle);

// A ticker loop: `tick` runs `period` after the start and on every tick after that, keeping at most one
// due tick while a run overruns, until the signal that `signal` returns at each wait closes. Each run is
// guarded, a failure logged with `panicPrefix`.
void runTickerLoop(const std::function<std::shared_ptr<stopSignal>()>& signal, loopClock& clock,
                   std::chrono::seconds period, const char* panicPrefix, const std::function<void()>& tick);

// One background loop on its own std::jthread. The loop body waits on the signal it is handed; a stop
// request closes that signal. Safe to use from several tasks.
class backgroundLoop {
 public:
  backgroundLoop() = default;
  backgroundLoop(const backgroundLoop&) = delete;
  backgroundLoop& operator=(const backgroundLoop&) = delete;
  ~backgroundLoop();

  // Starts `body` with the loop's signal unless a loop of this object runs and was not told to stop;
  // false when one runs. A loop told to stop that is still in its last cycle ends before the new one begins.
  bool start(std::function<void(const std::shared_ptr<stopSignal>&)> body);
  // Wakes the running loop's wait (no-op when none runs).
  void wake();
  // Closes the running loop's signal without waiting for it to end.
  void requestStop();
  // Requests stop and joins. A cycle still inside a command or a request when `deadline` passes is left
  // to finish on its own (it holds its own signal, nothing of this object), so that a quit is bounded.
  // True when the loop ended in time.
  bool stop(HealthClock::time_point deadline);

 private:
  std::mutex mu_;
  std::jthread thread_;
  std::shared_ptr<stopSignal> signal_;  // the running loop's wait
  std::shared_ptr<stopSignal> ended_;   // closed when the body returned
};

}  // namespace zt
