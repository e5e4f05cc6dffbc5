#include "engine_host/host.h"

#include <corvex/engine.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "settings.h"

namespace zt::engine_host {
namespace {

class EngineCore : public Core {
 public:
  explicit EngineCore(std::unique_ptr<corvex::Engine> engine) : engine_(std::move(engine)) {}
  Status Start() override {
    auto st = engine_->Start();
    if (!st.ok()) return Error{st.message(), nullptr};
    return {};
  }
  Status Close() override {
    engine_->Close();
    return {};
  }

 private:
  std::unique_ptr<corvex::Engine> engine_;
};

const std::shared_ptr<const corvex::Registry>& defaultRegistry() {
  static const auto reg = std::make_shared<const corvex::Registry>(corvex::DefaultRegistry());
  return reg;
}

// True for an empty view too, since all_of holds on an empty range. The unsigned char parameter
// keeps isspace defined for bytes of 0x80 and above.
bool blankOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The host state; every member is guarded by `mu`.
struct Host {
  std::mutex mu;
  std::unique_ptr<Core> current;
  bool running = false;
  std::string fingerprint;
};

Host& host() {
  static Host h;
  return h;
}

// The caller must hold h.mu. Harmless when nothing runs.
void stopLocked(Host& h) {
  if (h.current) {
    (void)h.current->Close();
    h.current.reset();
  }
  h.running = false;
  h.fingerprint.clear();
}

}  // namespace

Result<Started> Start(std::string_view document) {
  if (blankOnly(document)) return Error::make("empty config");
  if (document.size() > kMaxDocumentBytes) return Error::make("config too large (>{} bytes)", kMaxDocumentBytes);
  const corvex::Registry& registry = *defaultRegistry();
  auto opts = corvex::ParseOptions(registry, document);
  if (!opts.ok()) return Error{opts.error().message, nullptr};
  corvex::Options options = opts.take();
  options.owner_helper = settings().ownerHelper;
  auto engine = corvex::Engine::Create(registry, std::move(options));
  if (!engine.ok()) return Error{engine.error().message, nullptr};
  auto core = std::make_unique<EngineCore>(engine.take());
  if (auto st = core->Start(); !st.ok()) {
    (void)core->Close();
    return st.error();
  }
  return Started{std::move(core), Fingerprint(document)};
}

StartOnceResult StartOnce(std::string_view document) {
  Host& h = host();
  std::lock_guard lk(h.mu);
  std::string fp = Fingerprint(document);
  if (h.current && h.running && fp == h.fingerprint) return {true, "", fp};
  // From here the old engine is gone even if the new document fails. The fingerprint is then
  // empty, so a retry with the same document is attempted again.
  stopLocked(h);
  auto started = Start(document);
  if (!started.ok()) return {false, started.error().message, fp};
  h.current = std::move(started->core);
  h.running = true;
  h.fingerprint = fp;
  return {true, "", fp};
}

void Stop() {
  Host& h = host();
  std::lock_guard lk(h.mu);
  stopLocked(h);
}

std::string FingerprintNow() {
  Host& h = host();
  std::lock_guard lk(h.mu);
  return h.fingerprint;
}

}  // namespace zt::engine_host
