/*
 * Drives a shell script through popen to bring a test relay up, query it and remove it. The
 * constructor clears a namesake, runs "up" and stores the RELAY_ lines it prints; the accessors
 * and flag builders then read only those stored pairs, while the other methods run a new command
 * under the same name.
 */
#include "relay_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <sstream>

namespace zt::relay {

CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  // Reading to end of file before pclose keeps the child from blocking on a full pipe; appending
  // by count preserves zero bytes.
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) r.output.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool NamespacesAllowed() {
  static const bool allowed = [] {
    const std::string probe = "ztprobe" + std::to_string(::getpid());
    if (RunCommand("ip netns add " + probe + " 2>/dev/null").status != 0) return false;
    RunCommand("ip netns del " + probe + " 2>/dev/null");
    return true;
  }();
  return allowed;
}

std::string Script() { return ZT_RELAY_SCRIPT; }

Relay::Relay(const std::string& tag) {
  // The process id keeps programs apart; the count keeps apart the relays of one program.
  static std::atomic<int> made{0};
  const int pid = ::getpid();
  name_ = tag + std::to_string(pid);
  // The third octet stays within 20..219: pid 1234 gives 54 for the first relay, 55 for the next.
  net_prefix_ = "10.78." + std::to_string(20 + (pid + made++) % 200) + ".";
  // The name holds no count, so relays alive together in one process need different tags, or this
  // removes the earlier one.
  RunCommand(Script() + " down --name " + name_ + " >/dev/null 2>&1");
  CommandResult up = RunCommand(Script() + " up --name " + name_ + " --addr " + net_prefix_ + "1/24 2>&1");
  std::istringstream in(up.output);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    // Standard error is mixed in, hence the prefix test. Splitting at the first '=' keeps later
    // ones in the value: "RELAY_X=ab=" yields "ab=".
    if (line.rfind("RELAY_", 0) == 0 && eq != std::string::npos)
      env_.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  if (up.status != 0 || Env("RELAY_PUBLIC_KEY").empty() || TunnelIp().empty())
    error_ = "relay " + name_ + " did not come up: " + up.output;
}

std::string Relay::Env(const std::string& key) const {
  for (const auto& [k, v] : env_)
    if (k == key) return v;
  return "";
}

std::string Relay::HttpBase() const { return "http://" + TunnelIp() + ":" + Env("RELAY_HTTP_PORT"); }

std::vector<std::string> Relay::DevServiceFlags() const {
  return {"--relay-cmd",        Script() + " add-peer --name " + name_,
          "--relay-public-key", Env("RELAY_PUBLIC_KEY"),
          "--relay-host",       Env("RELAY_HOST"),
          "--relay-port",       Env("RELAY_PORT"),
          "--relay-pool",       Env("RELAY_TUNNEL_NET")};
}

bool Relay::AddPeer(const std::string& public_key, const std::string& ip, const std::string& psk) {
  // An empty psk leaves just a trailing space, which the shell drops, so the script gets no third
  // argument.
  return RunCommand(Script() + " add-peer --name " + name_ + " " + public_key + " " + ip + " " + psk).status == 0;
}

bool Relay::Run(const std::string& subcommand) {
  return RunCommand(Script() + " " + subcommand + " --name " + name_).status == 0;
}

std::string Relay::Wg(const std::string& args) {
  return RunCommand(Script() + " wg --name " + name_ + " " + args + " 2>&1").output;
}

CommandResult Relay::InNamespace(const std::string& command) {
  return RunCommand("ip netns exec " + Namespace() + " " + command);
}

void Relay::Down() {
  // Makes the destructor's call do nothing after an explicit Down.
  if (gone_) return;
  gone_ = true;
  RunCommand(Script() + " down --name " + name_ + " >/dev/null 2>&1");
}

}  // namespace zt::relay
