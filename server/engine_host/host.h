// The engine host: holds the one engine instance of this process. It turns a document into a started
// engine, leaves a running engine alone when the same document (by fingerprint) is started again, and
// stops it. The host lock serialises StartOnce, Stop and FingerprintNow; an engine start or close runs
// with it held, so two instances never run at once.
#pragma once

#include <corvex/registry.h>

#include <memory>
#include <string>
#include <string_view>

#include "engine_host/hash.h"
#include "error.h"

namespace zt::engine_host {

// A running engine instance.
class Core {
 public:
  virtual ~Core() = default;
  virtual Status Start() = 0;
  // Releases every listener, device and tunnel of the instance.
  virtual Status Close() = 0;
};

struct Started {
  std::unique_ptr<Core> core;
  std::string fingerprint;
};

// Largest document the host hands to the engine.
inline constexpr size_t kMaxDocumentBytes = 4194304;

// Checks, parses, creates and starts an engine from `document` with the registry of this build (inbound
// tun/mixed/direct, outbound direct, endpoint wireguard, DNS tcp/udp/hosts/local, service resolved). On
// failure nothing is left running.
Result<Started> Start(std::string_view document);

struct StartOnceResult {
  bool ok = false;
  std::string error;  // "" when ok
  std::string fingerprint;
};
// Starts `document` unless an engine with the same fingerprint already runs; replaces any other.
StartOnceResult StartOnce(std::string_view document);
// Closes the running engine, if any, and forgets its fingerprint.
void Stop();
// Fingerprint of the running document, "" when none runs.
std::string FingerprintNow();

}  // namespace zt::engine_host
