// Outputs of Windows commands and of the WireGuard tool as they print them (LF here; sample() can
// turn them into CR LF), fed to the fake runner.
#pragma once

#include <map>
#include <string>

namespace zt::testing {

inline const std::map<std::string, std::string>& sampleTexts() {
  static const std::map<std::string, std::string> texts = {
      {"powershell-tcp.txt", R"__(4|0|System
1840|443|chrome
20112|27036|steam
20112|443|steam
30712|6112|Hearthstone
30712|3724|Hearthstone
30712|1119|Hearthstone
30712|51235|Hearthstone
30712|999|Hearthstone
12044|9000|Diablo IV
)__"},
      {"route-add-exists.txt", R"__(The route addition failed: The object already exists.

)__"},
      {"route-delete-notfound.txt", R"__(The route deletion failed: Element not found.

)__"},
      {"route-print-4-onlink.txt", R"__(===========================================================================
Interface List
 18...02 50 41 00 00 01 ......PANGP Virtual Ethernet Adapter
  1...........................Software Loopback Interface 1
===========================================================================

IPv4 Route Table
===========================================================================
Active Routes:
Network Destination        Netmask          Gateway       Interface  Metric
          0.0.0.0          0.0.0.0         On-link          10.0.0.5     25
        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331
===========================================================================
Persistent Routes:
  None
)__"},
      {"route-print-4.txt", R"__(===========================================================================
Interface List
 12...00 15 5d 8a 3c 01 ......Intel(R) Ethernet Connection (7) I219-V
 24...........................zd-tun
  1...........................Software Loopback Interface 1
===========================================================================

IPv4 Route Table
===========================================================================
Active Routes:
Network Destination        Netmask          Gateway       Interface  Metric
          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.23     25
        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331
        127.0.0.1  255.255.255.255         On-link         127.0.0.1    331
  127.255.255.255  255.255.255.255         On-link         127.0.0.1    331
      192.168.1.0    255.255.255.0         On-link      192.168.1.23    281
     192.168.1.23  255.255.255.255         On-link      192.168.1.23    281
    192.168.1.255  255.255.255.255         On-link      192.168.1.23    281
        224.0.0.0        240.0.0.0         On-link         127.0.0.1    331
        224.0.0.0        240.0.0.0         On-link      192.168.1.23    281
  255.255.255.255  255.255.255.255         On-link         127.0.0.1    331
  255.255.255.255  255.255.255.255         On-link      192.168.1.23    281
===========================================================================
Persistent Routes:
  None
)__"},
      {"sc-query-missing.txt", R"__([SC] EnumQueryServicesStatus:OpenService FAILED 1060:

The specified service does not exist as an installed service.

)__"},
      {"sc-query-stopped.txt", R"__(
SERVICE_NAME: WireGuardTunnel
        TYPE               : 10  WIN32_OWN_PROCESS
        STATE              : 1  STOPPED
        WIN32_EXIT_CODE    : 1077  (0x435)
        SERVICE_EXIT_CODE  : 0  (0x0)
        CHECKPOINT         : 0x0
        WAIT_HINT          : 0x0
)__"},
      {"netsh-set-interface-missing.txt", R"__(The interface name is not registered with the router.

)__"},
      {"tasklist-found.txt", R"__(
steam.exe                    10432 Console                    1    118,244 K
)__"},
      {"tasklist-none.txt", R"__(INFO: No tasks are running which match the specified criteria.
)__"},
      {"wg-show.txt", R"__(interface: ztrail0
  public key: r5Pq1cDYgV0Y9l2g3w7nVZy9fQ8y4n4bT2cY6tC3yFg=
  private key: (hidden)
  listening port: 51820

peer: 8a6dQ4p0kH0lQeC6cI0bXl7pYc3mV1q6QYp2x0s7y2s=
  endpoint: 203.0.113.10:51820
  allowed ips: 0.0.0.0/0, ::/0
  latest handshake: 1 minute, 23 seconds ago
  transfer: 2.41 MiB received, 812.55 KiB sent
  persistent keepalive: every 25 seconds

interface: wg-other
  public key: 0ZsUq4Wb2tQmJ9m2r8kC3w5a6n7o8p9q0r1s2t3u4v8=
  private key: (hidden)
  listening port: 40111

peer: k3s9DqZ1u5a7b9c1d3e5f7g9h1i3j5k7l9m1n3o5p7w=
  endpoint: 198.51.100.4:51820
  allowed ips: 10.9.0.0/24
)__"},
      {"wg-show-interfaces.txt", R"__(ztrail0	wg-other
)__"},
  };
  // The caller gets a reference to the static map, not a copy, so references to its texts stay
  // valid until static objects are destroyed at exit. Because the map is const, one test cannot
  // alter what a later test reads, and operator[] does not compile on it: use find(), or at(),
  // which throws std::out_of_range for an unknown name. A text that needs other line ends has to
  // be changed in a copy. When a sample is added, its key must be new, since a std::map built from
  // a list keeps just one entry for equal keys.
  return texts;
}

}  // namespace zt::testing
