// A command runner that plays recorded outputs instead of starting programs, and records every call.
// Installing it replaces the process-wide runner slot; destroying it puts the real runner back.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runner.h"

namespace zt::testing {

struct fakeCall {
  std::chrono::milliseconds timeout;
  std::string program;
  std::vector<std::string> args;
  std::string line() const;  // program and arguments joined by single blanks
};

class FakeRunner {
 public:
  FakeRunner();
  ~FakeRunner();
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  // Answers a call whose joined command line starts with `prefix`; later rules win over earlier ones.
  void on(const std::string& prefix, cmdResult result);
  // Answers a matching call by computing the result (for parallel or timed behaviour).
  void on(const std::string& prefix, std::function<cmdResult(const fakeCall&)> fn);
  // Every unmatched call fails as a missing program does.
  std::vector<fakeCall> calls() const;
  std::vector<std::string> lines() const;

  static cmdResult ok(std::string out) { return {std::move(out), std::nullopt}; }
  static cmdResult fail(std::string out, std::string err = "exit status 1") {
    return {std::move(out), Error{std::move(err), nullptr}};
  }

 private:
  cmdResult run(const fakeCall& c);
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::function<cmdResult(const fakeCall&)>>> rules_;
  std::vector<fakeCall> calls_;
};

// Reads a file of the shared command samples; `crlf` turns its line feeds into CR LF as Windows prints.
std::string sample(const std::string& name, bool crlf = false);

}  // namespace zt::testing
