// The tunnel benchmark's rig: network namespaces it makes and removes, programs started inside them,
// the real backend driven through its control API, and a wireguard-go client for comparison. Nothing
// here changes a route, a rule or a link in the host's own namespace.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "relay_fixture.h"

namespace bench {

using zt::relay::CommandResult;
using zt::relay::RunCommand;

// Catches SIGINT, SIGTERM and SIGHUP: the benchmark stops at its next step and removes what it made.
void CatchStopSignals();
bool Stopping();

// The benchmark's files under the temporary directory, removed when destroyed: `backend/` holds the engine
// template `template_file` unchanged, `service.json` the service stand-in's configuration (ServiceConfig).
class WorkDir {
 public:
  WorkDir(const std::string& name, const std::string& template_file);
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The service stand-in's configuration: the benchmark's user (Backend::Start's token), the relay it is
// given, and the benchmark's game list.
std::string ServiceConfig();

// A network namespace of this process; removed, with every process left inside it, when destroyed.
class Netns {
 public:
  explicit Netns(std::string name);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // A shell command inside the namespace.
  CommandResult Run(const std::string& command) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// Joins namespaces `a` and `b` (names) by a veth pair made inside `a`; each side gets its /30 address and
// is brought up. False, with nothing left behind in the host's namespace, when a step failed.
bool Link(const std::string& a, const std::string& if_a, const std::string& ip_a, const std::string& b,
          const std::string& if_b, const std::string& ip_b);

// Removes what an earlier run of a benchmark left when it was killed: the namespaces named by a prefix and
// a process id, and the relays named by the tag and a process id, whose process is gone.
void RemoveLeftovers(const std::vector<std::string>& netns_prefixes, const std::string& relay_tag);

// A program started inside a named namespace, in this process group (so Ctrl+C reaches it too), its
// standard output and error in `log`; SIGTERM, then SIGKILL after 3 s, when destroyed.
class Child {
 public:
  Child(const std::string& ns, const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& log);
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool Running() const;
  // CPU time (user + system) the process has used so far, from /proc/<pid>/stat.
  double CpuSeconds() const;
  void Stop();

 private:
  pid_t pid_ = -1;
};

// Waits until `log` holds a line "ready" (up to 10 s) while `child` runs.
bool WaitReady(const Child& child, const std::string& log);

// The backend ZintrailServer as the product runs it: root, its run directory holding the packaged engine
// template unchanged, its control API on 127.0.0.1:8090 of the namespace, driven with curl there.
class Backend {
 public:
  Backend(const std::string& ns, const std::string& program, const std::string& dir);
  bool ok() const { return ok_; }
  // POST /api/start with this mode, the service on 127.0.0.1:8787 of the namespace; the answer in `answer`.
  bool Start(const std::string& mode, std::string& answer);
  bool Stop();
  // The answer of GET /api/status.
  std::string Status() const { return Call("/api/status", ""); }
  double CpuSeconds() const { return child_.CpuSeconds(); }
  long RssKiB() const;
  bool Running() const { return child_.Running(); }
  // The last lines of the backend's log, for a failure message.
  std::string LogTail() const;

 private:
  std::string Call(const std::string& path, const std::string& body) const;
  std::string ns_, dir_;
  Child child_;
  bool ok_ = false;
};

// A wireguard-go client in namespace `ns` with the tunnel address `ip`, peer of `relay`. Its control
// socket sits in a private /run/wireguard (a mount namespace of its own), out of every other `wg`'s sight.
class WireGuardGo {
 public:
  WireGuardGo(const std::string& ns, zt::relay::Relay& relay, const std::string& ip, const std::string& log);
  bool ok() const { return ok_; }
  double CpuSeconds() const { return child_.CpuSeconds(); }

 private:
  Child child_;
  bool ok_ = false;
};

}  // namespace bench
