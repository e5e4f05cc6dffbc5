// The engine host: holds the one engine instance of this process. It turns a document into a started
// engine, leaves a running engine alone when the same document (by fingerprint) is started again, and
// stops it. The host lock serialises StartOnce, Stop and FingerprintNow; an engine start or close runs
// with it held, so two instances never run at once.
#pragma once

#include <corvex/registry.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "corepkg/hash.h"
#include "error.h"

namespace zt::corepkg {

// What an engine instance is created under: the protocol registry once `Registry` has added it, and a
// stop token that the instance's cancel function triggers.
struct Context {
  std::shared_ptr<const corvex::Registry> registry;
  std::stop_token stop;
};

// A fresh context without a registry that is never cancelled.
Context Background();
// `parent` with the registry of this build (inbound tun/mixed/direct, outbound direct, endpoint
// wireguard, DNS tcp/udp/hosts/local, service resolved).
Context Registry(const Context& parent);

// A running engine instance.
class Core {
 public:
  virtual ~Core() = default;
  virtual Status Start() = 0;
  // Releases every listener, device and tunnel of the instance.
  virtual Status Close() = 0;
};

using CancelFunc = std::function<void()>;

struct Started {
  std::unique_ptr<Core> core;
  CancelFunc cancel;
  std::string fingerprint;
};

// Largest document the host hands to the engine.
inline constexpr size_t kMaxDocumentBytes = 4194304;

// Checks, parses, creates and starts an engine from `document`. On failure nothing is left running.
Result<Started> Start(const Context& ctx, std::string_view document);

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

}  // namespace zt::corepkg
