// Fuzzes the backend's readers of system tool outputs: "route print" (default gateway, the route
// failure recognisers), "wg show" (handshake age, the interface list), PowerShell's connection list and
// "tasklist". The same text is handed to each, directly or as the output of every command through the
// runner's slot. Checked besides crashes: a gateway is an IP address, an age is never negative, a port
// is a port number, and a WireGuard reset never names an interface other than ours.
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitor/learner.h"
#include "platform/runner.h"
#include "tunnel/hostroute.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto gw = zt::parseDefaultGateway(text);
  if (gw.ok()) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(gw.value(), ec);
    require(!ec);
  }
  zt::isRouteAlreadyExists(text, text);
  zt::isRouteNotFound(text, text);

  auto [age, found] = zt::parseHandshakeAge(text);
  require(age >= 0 && (found || age == 0));

  for (const auto& [port, name] : zt::parseGamePorts(text, {"game.exe"})) {
    require(port > 0 && port <= 65535);
    require(!name.empty());
  }

  // Every command answers with the text: the interface list, the handshake query, tasklist.
  bool foreignReset = false;
  zt::runHiddenSlot() = [&](std::chrono::milliseconds, const std::string& program,
                            const std::vector<std::string>& args) {
    if (program == "wg" && args.size() > 1 && args[0] == "set" && args[1] != zt::ownWgInterface) foreignReset = true;
    return zt::cmdResult{text, std::nullopt};
  };
  auto cleanup = zt::wgCleanupAll();
  require(!foreignReset);
  int removed = cleanup["interfaces_removed"].get<int>();
  require(removed == 0 || removed == 1);
  zt::wgHandshakeAge();
  zt::commandRunningGameProcs();
  zt::commandScanGamePorts({"game.exe"});
  zt::runHiddenSlot() = zt::defaultRunHidden;
  return 0;
}
