// A WireGuard relay from tools/relay (wireguard-go in a network namespace of its own) for tests that
// carry real traffic through the tunnel, and the dev service flags that hand it to new devices.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "server_process.h"

namespace zt::testing {

struct commandResult {
  int status = -1;
  std::string output;
};

// Runs a fixed command line of a test (no outside input) and collects its standard output.
inline commandResult runCommand(const std::string& cmd) {
  commandResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string relayScript() { return sourceDir() + "/tools/relay/relay"; }

inline bool namespacesAllowed() {
  std::string ns = "zt-e2e-probe-" + std::to_string(::getpid());
  bool ok = runCommand("ip netns add " + ns + " 2>/dev/null").status == 0;
  if (ok) runCommand("ip netns del " + ns + " 2>/dev/null");
  return ok;
}

// A relay under a name of its own (`tag` tells apart two relays of one process), on a tunnel network
// of its own. Removed when destroyed, or earlier by down().
class Relay {
 public:
  explicit Relay(const std::string& tag = "e2e") {
    name_ = tag + std::to_string(::getpid());
    tunnelIP_ = "10.77." + std::to_string(100 + ::getpid() % 150) + ".1";
    commandResult up =
        runCommand(relayScript() + " up --name " + name_ + " --addr " + tunnelIP_ + "/24 2>" + "/dev/null");
    for (size_t at = 0; at < up.output.size();) {
      size_t nl = up.output.find('\n', at);
      std::string line = up.output.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (auto eq = line.find('='); eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    ok_ = up.status == 0 && !env_["RELAY_PUBLIC_KEY"].empty();
  }
  ~Relay() { down(); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void down() {
    if (!gone_) runCommand(relayScript() + " down --name " + name_ + " >/dev/null 2>&1");
    gone_ = true;
  }
  bool ok() const { return ok_; }
  std::string env(const std::string& key) const { return env_.count(key) ? env_.at(key) : ""; }
  const std::string& name() const { return name_; }
  const std::string& tunnelIP() const { return tunnelIP_; }
  std::string pageURL() const { return "http://" + tunnelIP_ + ":" + env("RELAY_HTTP_PORT") + "/"; }

 private:
  std::string name_, tunnelIP_;
  std::map<std::string, std::string> env_;
  bool ok_ = false, gone_ = false;
};

// Dev service flags that register each new device with the relay.
inline std::vector<std::string> relayFlags(const Relay& relay) {
  return {"--relay-cmd",        relayScript() + " add-peer --name " + relay.name(),
          "--relay-public-key", relay.env("RELAY_PUBLIC_KEY"),
          "--relay-host",       relay.env("RELAY_HOST"),
          "--relay-port",       relay.env("RELAY_PORT"),
          "--relay-pool",       relay.env("RELAY_TUNNEL_NET")};
}

}  // namespace zt::testing
