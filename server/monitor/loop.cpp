/*
 * Runs periodic work on background threads that can be woken or stopped between cycles. Starting a
 * backgroundLoop hands its body a fresh stopSignal, and a stop request closes that signal, which
 * ends the wait in runBeatLoop or runTickerLoop. A cycle under way is not interrupted, so a stop
 * takes effect at the next wait. A second signal, closed once the body has returned, lets stop()
 * bound its wait.
 */
#include "monitor/loop.h"

#include <exception>
#include <utility>

#include "log.h"

namespace zt {

void stopSignal::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool stopSignal::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void stopSignal::wake() {
  {
    std::lock_guard lk(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

bool stopSignal::waitUntil(HealthClock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [this] { return closed_ || woken_; });
  // The wake is used up here, while closed_ stays set, so every later wait returns true at once.
  woken_ = false;
  return closed_;
}

namespace {

struct realClock final : loopClock {
  HealthClock::time_point now() override { return HealthClock::now(); }
  bool waitUntil(stopSignal& sig, HealthClock::time_point deadline) override { return sig.waitUntil(deadline); }
};

}  // namespace

loopClock& realLoopClock() {
  // Never destroyed: the process-wide loops may still be waiting on it while static objects are torn
  // down at exit (their own destructors, which stop and join them, run after this clock's would).
  static auto* c = new realClock;
  return *c;
}

void guardedCycle(const char* panicPrefix, const std::function<void()>& cycle) {
  try {
    cycle();
  } catch (const std::exception& e) {
    logMsg("{}{}", panicPrefix, e.what());
  } catch (...) {
    logMsg("{}{}", panicPrefix, "unknown failure");
  }
}

void runBeatLoop(stopSignal& sig, loopClock& clock, std::chrono::seconds period, const char* panicPrefix,
                 const std::function<void()>& cycle) {
  for (;;) {
    guardedCycle(panicPrefix, cycle);
    if (clock.waitUntil(sig, clock.now() + period)) return;
  }
}

void runTickerLoop(const std::function<std::shared_ptr<stopSignal>()>& signal, loopClock& clock,
                   std::chrono::seconds period, const char* panicPrefix, const std::function<void()>& tick) {
  const auto start = clock.now();
  // The first multiple of period after start that lies strictly beyond t: with a 15 s period, t =
  // 15 s gives 30 s and t = 31 s gives 45 s.
  auto firstTickAfter = [&](HealthClock::time_point t) { return start + ((t - start) / period + 1) * period; };
  stopSignal never;  // waited on while no signal exists yet
  auto next = start + period;
  for (;;) {
    auto sig = signal();
    if (clock.waitUntil(sig ? *sig : never, next)) return;
    auto takenAt = clock.now();
    guardedCycle(panicPrefix, tick);
    auto now = clock.now();
    // A tick that came while this one ran fires at once; the ones after it were dropped.
    auto cadence = firstTickAfter(takenAt);
    // A 15 s tick taken at 15 s that ends at 50 s has cadence 30 s, so the next runs at 50 s;
    // taken then, it leads back to the grid at 60 s.
    next = cadence <= now ? now : cadence;
  }
}

backgroundLoop::~backgroundLoop() {
  // Declared outside the locked block so that the join happens after mu_ is released.
  std::jthread t;
  {
    std::lock_guard lk(mu_);
    t = std::move(thread_);
  }
  // The jthread's own destructor requests stop and joins.
}

bool backgroundLoop::start(std::function<void(const std::shared_ptr<stopSignal>&)> body) {
  std::lock_guard lk(mu_);
  // A body that returned by itself leaves thread_ joinable, so ended_ tells whether it still runs.
  if (thread_.joinable() && !thread_.get_stop_token().stop_requested() && !ended_->closed()) return false;
  auto sig = std::make_shared<stopSignal>();
  auto ended = std::make_shared<stopSignal>();
  std::jthread previous = std::move(thread_);
  thread_ = std::jthread(
      [sig, ended, body = std::move(body), previous = std::move(previous)](const std::stop_token& stop) mutable {
        // Joining the old loop here rather than in start() keeps the caller from blocking.
        if (previous.joinable()) previous.join();
        // If stop was requested during that join, the callback runs at once and the body starts
        // with a closed signal.
        std::stop_callback closeOnStop(stop, [&sig] { sig->close(); });
        guardedCycle("[LOOP] 后台任务异常: ", [&] { body(sig); });
        ended->close();
      });
  signal_ = std::move(sig);
  ended_ = std::move(ended);
  return true;
}

void backgroundLoop::wake() {
  std::shared_ptr<stopSignal> sig;
  {
    std::lock_guard lk(mu_);
    sig = signal_;
  }
  if (sig) sig->wake();
}

void backgroundLoop::requestStop() {
  std::lock_guard lk(mu_);
  if (thread_.joinable()) thread_.request_stop();
}

bool backgroundLoop::stop(HealthClock::time_point deadline) {
  std::jthread t;
  std::shared_ptr<stopSignal> ended;
  {
    std::lock_guard lk(mu_);
    t = std::move(thread_);
    ended = ended_;
  }
  if (!t.joinable()) return true;
  t.request_stop();
  if (ended->waitUntil(deadline)) {
    t.join();
    return true;
  }
  // Without the detach, the jthread's destructor would join and overrun the deadline.
  t.detach();
  return false;
}

}  // namespace zt
