// A relay (tools/relay/relay: wireguard-go and its test servers in a network namespace of its own) for the
// tests and benchmarks that need a real WireGuard peer. A relay is named after its tag and the process id, so
// test programs that ctest runs side by side never share a namespace, and every relay of a process gets a
// tunnel network of its own. wireguard-go's control socket stays in the relay's private /run/wireguard
// (the script sees to it), out of reach of any `wg` on the host.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zt::relay {

// Exit status (-1 when the command did not exit normally) and standard output of a command.
struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a fixed command line of a test (no outside input) through the shell.
CommandResult RunCommand(const std::string& command);

// Whether this machine lets a test create network namespaces (tried once per process).
bool NamespacesAllowed();

// The relay script of this source tree.
std::string Script();

class Relay {
 public:
  // Brings up the relay "<tag><process id>" (a tag is a few letters), removing a leftover of the same name
  // first; ok() is false, and error() says why, when it did not come up.
  explicit Relay(const std::string& tag);
  ~Relay() { Down(); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // A value of the relay's env file (RELAY_PUBLIC_KEY, RELAY_HOST, RELAY_PORT...); empty when absent.
  std::string Env(const std::string& key) const;
  const std::string& Name() const { return name_; }
  std::string Namespace() const { return Env("RELAY_NS"); }
  std::string TunnelIp() const { return Env("RELAY_TUNNEL_IP"); }
  // An address inside the tunnel network for a device (host part 2..254).
  std::string DeviceIp(int host = 2) const { return net_prefix_ + std::to_string(host); }
  // http://<tunnel address>:<port> of the relay's HTTP server, reachable only through the tunnel.
  std::string HttpBase() const;
  // The zt-devservice flags that hand this relay to new devices and register their keys with it.
  std::vector<std::string> DevServiceFlags() const;

  // Lets a device key talk from `ip` (a /32), with a pre-shared key when `psk` is not empty.
  bool AddPeer(const std::string& public_key, const std::string& ip, const std::string& psk = "");
  // Runs a subcommand of the script on this relay ("restart", "stop-wg", "outage 10", "link down"); true
  // when it succeeded.
  bool Run(const std::string& subcommand);
  // `wg ARGS` against the relay's wireguard-go, standard error included.
  std::string Wg(const std::string& args);
  // A shell command inside the relay's network namespace.
  CommandResult InNamespace(const std::string& command);
  // Removes the relay; the destructor does it when this was not called.
  void Down();

 private:
  std::string name_, net_prefix_, error_;
  std::vector<std::pair<std::string, std::string>> env_;
  bool gone_ = false;
};

}  // namespace zt::relay

// In a GoogleTest test: skips it, with one line, where the machine cannot create network namespaces.
#define ZT_REQUIRE_NAMESPACES()                                                                 \
  do {                                                                                          \
    if (!::zt::relay::NamespacesAllowed())                                                      \
      GTEST_SKIP() << "network namespaces cannot be created here (ip netns add not permitted)"; \
  } while (0)
