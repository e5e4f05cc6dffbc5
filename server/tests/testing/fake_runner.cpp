/*
 * Routes commands to scripted answers: the constructor puts a lambda into the process-wide slot,
 * and each command then reaches run(), which records it and picks a rule by prefix. The lambda
 * keeps a bare `this`, so the object must outlive every call. The destructor installs the
 * defaults, not the previous occupants, so two fakes must not overlap.
 */
#include "testing/fake_runner.h"

#include "testing/samples.h"

namespace zt::testing {

std::string fakeCall::line() const {
  std::string s = program;
  for (const auto& a : args) s += " " + a;
  return s;
}

FakeRunner::FakeRunner() {
  runHiddenSlot() = [this](std::chrono::milliseconds t, const std::string& p, const std::vector<std::string>& a) {
    return run(fakeCall{t, p, a});
  };
  // The engine's route clean-up would read this machine's tables; tests never go there.
  tunRouteCleanupSlot() = [] { return std::pair<int, std::string>{0, ""}; };
}

FakeRunner::~FakeRunner() {
  runHiddenSlot() = defaultRunHidden;
  tunRouteCleanupSlot() = defaultTunRouteCleanup;
}

void FakeRunner::on(const std::string& prefix, cmdResult result) {
  on(prefix, [result](const fakeCall&) { return result; });
}

void FakeRunner::on(const std::string& prefix, std::function<cmdResult(const fakeCall&)> fn) {
  std::lock_guard lk(mu_);
  rules_.emplace_back(prefix, std::move(fn));
}

std::vector<fakeCall> FakeRunner::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::string> FakeRunner::lines() const {
  // calls() takes the lock and returns a copy; locking here too would deadlock, as the mutex is
  // not recursive.
  std::vector<std::string> out;
  for (const auto& c : calls()) out.push_back(c.line());
  return out;
}

cmdResult FakeRunner::run(const fakeCall& c) {
  // The rule is copied out and run after the lock is released, so slow rules can overlap and a
  // rule may itself call on() or calls().
  std::function<cmdResult(const fakeCall&)> fn;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(c);
    std::string line = c.line();
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it)
      if (line.rfind(it->first, 0) == 0) {
        fn = it->second;
        break;
      }
  }
  if (!fn) return {"", Error{"exec: \"" + c.program + "\": executable file not found in $PATH", nullptr}};
  return fn(c);
}

std::string sample(const std::string& name, bool crlf) {
  auto it = sampleTexts().find(name);
  std::string text = it == sampleTexts().end() ? std::string() : it->second;
  if (!crlf) return text;
  std::string out;
  for (char ch : text) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

}  // namespace zt::testing
