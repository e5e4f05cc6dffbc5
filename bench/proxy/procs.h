// Child proxies of the benchmark: spawning, readiness, resident memory, and clean termination.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// A proxy running as a child process; terminated (SIGTERM, then SIGKILL after 3 s) when destroyed.
class ChildProxy {
 public:
  // `env` holds "NAME=value" settings added to this process's environment for the child.
  ChildProxy(std::string name, std::vector<std::string> argv, uint16_t port, std::vector<std::string> env = {});
  ~ChildProxy();
  ChildProxy(const ChildProxy&) = delete;
  ChildProxy& operator=(const ChildProxy&) = delete;

  // True once the child accepts TCP connections on its port (waits up to 10 s).
  bool waitReady() const;
  // Resident set size in KiB from /proc, 0 when unknown.
  long rssKiB() const;
  // CPU time (user + system) the child has used so far, in seconds.
  double cpuSeconds() const;
  const std::string& name() const { return name_; }
  uint16_t port() const { return port_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
  uint16_t port_;
};

// Resident set size of process `pid` in KiB from /proc, 0 when unknown.
long processRssKiB(pid_t pid);
// CPU time (user + system) that process `pid` has used so far, in seconds, from /proc; 0 when unknown.
double processCpuSeconds(pid_t pid);
// Ends child `pid`: SIGTERM, then SIGKILL when it has not ended within 3 s; reaps it either way.
void terminate(pid_t pid);

// An unused loopback TCP port (bound to 0 and released).
uint16_t freePort();
// Writes `text` to `path`; false on failure.
bool writeFile(const std::filesystem::path& path, const std::string& text);
// Sends a JSON POST to http://127.0.0.1:port<path> and returns the answer (head and body), "" on failure.
std::string httpPost(uint16_t port, const std::string& path, const std::string& body = "{}");
// True once 127.0.0.1:port accepts a TCP connection (waits up to `seconds`).
bool waitListening(uint16_t port, int seconds);
// Full path of a program found on PATH, or empty.
std::string findProgram(const std::string& name);

}  // namespace bench
