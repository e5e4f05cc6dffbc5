// Fuzzes the decoders of the remote service's answers with any status and body a service, or whoever
// answers in its place, can send. Checked besides crashes: a decoded result is consistent with its
// status, and tunnel parameters that pass the tunnel checks never add a line to the kernel tunnel's
// WireGuard file (which is installed system-wide with administrator rights).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/answers.h"
#include "tunnel/kerneltun.h"
#include "tunnel/tunnel.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// The statuses the decoders tell apart, and one of each other kind.
constexpr long kStatuses[] = {200, 404, 500, 301, 401, 204, 0, 999};

}  // namespace

// Input: a byte that picks the status, then the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const long status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  zt::fetchResult games = zt::decodeConfigReply(status, body);
  require(!games.message.empty());
  if (games.ok) require(status == 200 || status == 404);
  if (status == 404) require(games.ok && !games.gamesHeld);
  if (!games.gamesHeld) require(games.games.empty());

  auto params = zt::decodeRegisterReply(status, body);
  if (params.ok()) {
    require(status == 200);
    if (!zt::unusableTunnelParams(params.value())) {
      const std::string file =
          zt::renderWgConf("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", params.value(), params->PeerPublicKey);
      require(std::count(file.begin(), file.end(), '\n') == 9);
      require(std::none_of(file.begin(), file.end(), [](char c) { return c == '\r' || c == '\0'; }));
    }
  } else {
    require(!params.error().message.empty());
  }

  auto promoted = zt::decodeReportReply(status, body);
  if (promoted.ok()) require(status == 200);
  return 0;
}
