// Helpers for the background-loop tests: a clock that jumps to each deadline instead of sleeping, a log
// captured into the ring, and a small HTTP server on an ephemeral loopback port that counts requests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "monitor/health.h"

namespace zt::testing {

// Each wait jumps the time to its deadline; after `waitsBeforeStop` waits it reports the signal closed.
struct FakeLoopClock final : loopClock {
  explicit FakeLoopClock(int waitsBeforeStop) : stopAfter(waitsBeforeStop) {}
  HealthClock::time_point now() override { return t; }
  bool waitUntil(stopSignal& sig, HealthClock::time_point deadline) override;
  HealthClock::time_point t = HealthClock::time_point{} + std::chrono::hours(100);
  std::vector<HealthClock::time_point> waits;  // deadlines asked for, in order
  int stopAfter;
};

// Lets no deadline pass: a wait ends only when its signal closes or is woken, so a loop runs a cycle at
// its start and then only when asked. One process-wide instance, so that a loop may outlive a test.
struct WakeOnlyClock final : loopClock {
  HealthClock::time_point now() override { return HealthClock::now(); }
  bool waitUntil(stopSignal& sig, HealthClock::time_point deadline) override;
};
WakeOnlyClock& wakeOnlyClock();

// Polls `done` until it holds or a generous bound passes (a stuck wait fails instead of hanging).
bool eventually(const std::function<bool()>& done);

// Opens the log with its ring in a fresh temporary run directory (once per process).
void captureLog();
// How many ring lines contain `text`.
int loggedCount(const std::string& text);

// Answers every request with `status` and an empty body; counts requests and keeps the last target.
class StatusServer {
 public:
  explicit StatusServer(int status, std::string body = "");
  ~StatusServer();
  std::string url(const std::string& path) const;
  int hits() const { return hits_.load(); }
  std::string lastTarget() const;

 private:
  void serve();
  int status_;
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> hits_{0};
  mutable std::mutex mu_;
  std::string last_;
  std::thread thread_;
};

}  // namespace zt::testing
