/*
 * Holds the learner's single record, built on first use, and hands out copies and counts taken
 * under its lock.
 */
#include "learner.h"

namespace zt {

learnerState& learner() {
  static learnerState s;
  return s;
}

std::vector<std::string> gamesRunningCopy() {
  auto& l = learner();
  std::lock_guard lk(l.mu);
  return l.gamesRunning;
}

std::size_t reportedCount() {
  auto& l = learner();
  std::lock_guard lk(l.mu);
  return l.reportedPorts.size();
}

std::size_t clearReportedPorts() {
  auto& l = learner();
  std::lock_guard lk(l.mu);
  // Counted and cleared under one lock, so no port can slip in between uncounted.
  std::size_t n = l.reportedPorts.size();
  l.reportedPorts.clear();
  return n;
}

}  // namespace zt
