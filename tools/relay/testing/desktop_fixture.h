// A "desktop" for end-to-end tests: a network namespace whose uplinks are veth pairs to a relay's
// namespace, the first of them its default route, and an "internet" server in the relay's namespace that no
// tunnel leads to (the direct destination). Everything lives in the two namespaces; the links are made
// there directly, so no interface of the test ever appears in the host's namespace. Names carry a tag and
// the process id, so desktops of test programs that run side by side never meet.
//
// The relay's namespace also owns the tunnel address, so a packet that skipped the tunnel would reach the
// relay's servers all the same: packets to the tunnel network that arrive on an uplink are refused there,
// and whatever reaches the tunnel address came through the WireGuard tunnel.
#pragma once

#include <string>

#include "relay_fixture.h"

namespace zt::relay {

class Desktop {
 public:
  // The address of the direct destination on the relay's loopback device. Its servers (servers.py) listen
  // on every address of the relay's namespace, the gateways of the uplinks (LAN addresses) included: on
  // kDirectPort for HTTP and UDP echo, on the port after it for TCP echo.
  static constexpr const char* kDirectIp = "198.18.0.7";
  static constexpr int kDirectPort = 8880;

  // The namespace "<tag>d<process id>" with uplink 1 and its default route; ok() is false when a step failed.
  Desktop(const Relay& relay, const std::string& tag);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool ok() const { return ok_; }
  const std::string& Name() const { return name_; }

  // Uplink n (1, 2, ...): a /30 of its own, the desktop side .2, the relay side (the gateway) .1.
  bool AddUplink(int n);
  std::string UplinkIp(int n) const;
  std::string GatewayIp(int n) const;
  // Points the default route at uplink n (as a network manager does when it picks another uplink).
  bool UseUplink(int n);
  // The desktop side of uplink n administratively down or up; the kernel drops its routes when it goes.
  bool SetUplink(int n, bool up);
  // Removes the desktop's address of uplink n: the old source address is gone.
  bool DropAddress(int n);

  // A shell command inside the namespace.
  CommandResult Run(const std::string& command) const;
  // Moves the calling thread (and the processes and threads it starts from then on) into the namespace
  // until Leave(); the relay must be made and removed outside it.
  bool Enter();
  void Leave();

 private:
  std::string Veth(int n, char side) const;
  std::string name_, relay_ns_, id_, tunnel_net_, servers_pid_;
  int host_ns_ = -1;
  bool ok_ = false;
};

}  // namespace zt::relay
