/*
 * Builds a throwaway client network beside a running relay by issuing `ip` commands through
 * RunCommand. The constructor prepares the relay's routing rules, adds and selects uplink 1,
 * starts the servers in the relay's namespace and polls them from the desktop's; ok_ ends up true
 * only if all of that worked. Later uplink changes go through Run, while Enter and Leave move a
 * thread in and out, with host_ns_ holding the way back.
 */
#include "desktop_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zt::relay {

namespace {

// "/x/relay" gives "/x/servers.py"; with no slash, npos + 1 wraps to 0 and the bare file name
// remains.
std::string ServersScript() {
  std::string relay = Script();
  return relay.substr(0, relay.rfind('/') + 1) + "servers.py";
}

}  // namespace

Desktop::Desktop(const Relay& relay, const std::string& tag)
    : name_(tag + "d" + std::to_string(::getpid())),
      relay_ns_(relay.Namespace()),
      id_(tag + std::to_string(::getpid())),
      tunnel_net_(relay.Env("RELAY_TUNNEL_NET")) {
  RunCommand("ip netns del " + name_ + " 2>/dev/null");
  // The local rule is added at 100 before the one at 0 is deleted, so local lookups work
  // throughout.
  const std::string r = "ip -n " + relay_ns_ + " ";
  // The relay's local table moves behind the rules that refuse tunnel-bound packets from the uplinks.
  ok_ = !relay_ns_.empty() && !tunnel_net_.empty() &&
        RunCommand("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up && " + r +
                   "rule add pref 100 lookup local && " + r + "rule del pref 0 && " + r + "addr add " + kDirectIp +
                   "/32 dev lo")
                .status == 0 &&
        AddUplink(1) && UseUplink(1);
  if (!ok_) return;
  servers_pid_ = RunCommand("ip netns exec " + relay_ns_ + " setsid /usr/bin/python3 " + ServersScript() +
                            " --host 0.0.0.0 --http " + std::to_string(kDirectPort) + " --tcp-echo " +
                            std::to_string(kDirectPort + 1) + " --udp-echo " + std::to_string(kDirectPort) +
                            " </dev/null >/dev/null 2>&1 & echo $!")
                     .output;
  while (!servers_pid_.empty() && servers_pid_.back() == '\n') servers_pid_.pop_back();
  const std::string probe = "curl -s -o /dev/null -m 1 --noproxy '*' http://" + std::string(kDirectIp) + ":" +
                            std::to_string(kDirectPort) + "/generate_204";
  bool up = false;
  // The probe starts in the desktop, so success also proves uplink 1 and the default route.
  for (int i = 0; i < 100 && !up; ++i) {
    up = Run(probe).status == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ok_ = up;
}

Desktop::~Desktop() {
  Leave();
  // The servers run in the relay's namespace, so the sweep of this namespace's processes below
  // would not find them.
  if (!servers_pid_.empty()) RunCommand("kill " + servers_pid_ + " 2>/dev/null");
  // The relay sides of the uplinks go with their peers.
  RunCommand("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill -9 2>/dev/null");
  RunCommand("ip netns del " + name_ + " 2>/dev/null");
}

// Tag "ab", process 4321, n 1 and side 'd' give "zd1ab4321"; Linux allows 15 characters, so tags
// must stay short.
std::string Desktop::Veth(int n, char side) const { return "z" + std::string(1, side) + std::to_string(n) + id_; }

std::string Desktop::UplinkIp(int n) const { return "10.21" + std::to_string(n) + ".0.2"; }
std::string Desktop::GatewayIp(int n) const { return "10.21" + std::to_string(n) + ".0.1"; }

bool Desktop::AddUplink(int n) {
  if (n < 1 || n > 9) return false;
  const std::string d = "ip -n " + name_ + " ", r = "ip -n " + relay_ns_ + " ";
  const std::string vd = Veth(n, 'd'), vr = Veth(n, 'r');
  return RunCommand(d + "link add " + vd + " type veth peer name " + vr + " netns " + relay_ns_ + " && " + d +
                    "addr add " + UplinkIp(n) + "/30 dev " + vd + " && " + d + "link set " + vd + " up && " + r +
                    "addr add " + GatewayIp(n) + "/30 dev " + vr + " && " + r + "link set " + vr + " up && " + r +
                    "rule add pref 50 iif " + vr + " to " + tunnel_net_ + " prohibit")
             .status == 0;
}

bool Desktop::UseUplink(int n) {
  return Run("ip route replace default via " + GatewayIp(n) + " dev " + Veth(n, 'd')).status == 0;
}

// Bringing the link back up does not restore a default route lost with it; call UseUplink again.
bool Desktop::SetUplink(int n, bool up) {
  return Run("ip link set " + Veth(n, 'd') + (up ? " up" : " down")).status == 0;
}

bool Desktop::DropAddress(int n) { return Run("ip addr del " + UplinkIp(n) + "/30 dev " + Veth(n, 'd')).status == 0; }

CommandResult Desktop::Run(const std::string& command) const {
  return RunCommand("ip netns exec " + name_ + " " + command);
}

bool Desktop::Enter() {
  if (host_ns_ >= 0) return true;
  host_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  bool in = fd >= 0 && host_ns_ >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
  return in;
}

// Must run on the thread that called Enter, since setns moves only its caller; without a saved
// namespace it does nothing.
void Desktop::Leave() {
  if (host_ns_ < 0) return;
  ::setns(host_ns_, CLONE_NEWNET);
  ::close(host_ns_);
  host_ns_ = -1;
}

}  // namespace zt::relay
