// A relay (tools/relay/relay) in a network namespace of its own, for tests that need a real WireGuard
// peer. Each fixture uses a name and tunnel network derived from the test process, so parallel tests
// never share one. Tests skip with one line when the machine cannot create namespaces.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace corvex::wg::testing {

inline std::string RunCommand(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  int rc = pclose(f);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline bool CanMakeNamespaces() {
  static int ok = -1;
  if (ok < 0) {
    std::string probe = "ztprobe" + std::to_string(getpid());
    int st = 1;
    RunCommand("ip netns add " + probe, &st);
    ok = st == 0;
    if (ok) RunCommand("ip netns del " + probe);
  }
  return ok == 1;
}

class Relay {
 public:
  // Brings a relay up; ok() is false (and error() says why) when it failed.
  explicit Relay(const std::string& tag = "") {
    name_ = "t" + std::to_string(getpid()) + tag;
    int octet = static_cast<int>(getpid() % 200) + 20 + (tag.empty() ? 0 : 1);
    net_prefix_ = "10.78." + std::to_string(octet) + ".";
    int st = 1;
    std::string out = RunCommand(Script() + " up --name " + name_ + " --addr " + net_prefix_ + "1/24", &st);
    if (st != 0) {
      error_ = out;
      return;
    }
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ~Relay() { RunCommand(Script() + " down --name " + name_); }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string Env(const std::string& key) const {
    auto it = env_.find(key);
    return it == env_.end() ? "" : it->second;
  }
  // An address inside the tunnel network for a device (host part 2..254).
  std::string DeviceIp(int host = 2) const { return net_prefix_ + std::to_string(host); }
  std::string TunnelIp() const { return Env("RELAY_TUNNEL_IP"); }
  std::string Name() const { return name_; }
  std::string Namespace() const { return Env("RELAY_NS"); }

  bool AddPeer(const std::string& pubkey, const std::string& ip, const std::string& psk = "") {
    int st = 1;
    RunCommand(Script() + " add-peer --name " + name_ + " " + pubkey + " " + ip + " " + psk, &st);
    return st == 0;
  }
  bool Run(const std::string& sub) {
    int st = 1;
    RunCommand(Script() + " " + sub + " --name " + name_, &st);
    return st == 0;
  }
  // Runs `wg ARGS` against the relay's wireguard-go (whose control socket only the relay can see).
  std::string Wg(const std::string& args) { return RunCommand(Script() + " wg --name " + name_ + " " + args); }
  // Runs a shell command inside the relay's namespace.
  std::string InNamespace(const std::string& cmd, int* status = nullptr) {
    return RunCommand("ip netns exec " + Namespace() + " " + cmd, status);
  }

  static std::string Script() { return std::string(CORVEX_SOURCE_DIR) + "/tools/relay/relay"; }

 private:
  std::string name_, net_prefix_, error_;
  std::map<std::string, std::string> env_;
};

#define ZT_REQUIRE_NAMESPACES()                                                                  \
  do {                                                                                           \
    if (!::corvex::wg::testing::CanMakeNamespaces())                                             \
      GTEST_SKIP() << "network namespaces cannot be created here (ip netns add not permitted)"; \
  } while (0)

}  // namespace corvex::wg::testing
