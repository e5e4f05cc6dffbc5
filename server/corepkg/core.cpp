/*
 * Runs at most one engine for the process and swaps it when a different document is started.
 * StartOnce compares fingerprints under the host lock, stops the old instance, and calls Start,
 * which checks, parses, creates and starts the new one. Start itself does not touch the host
 * state; it hands back ownership, which StartOnce stores. Stop and StartOnce share stopLocked for
 * the teardown.
 */
#include "corepkg/core.h"

#include <corvex/engine.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace zt::corepkg {
namespace {

class EngineCore : public Core {
 public:
  explicit EngineCore(std::unique_ptr<corvex::Engine> engine) : engine_(std::move(engine)) {}
  // Translates the engine's own status into this backend's Error, so callers of Core do not depend
  // on engine types.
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

// Built once on first use and shared by every context that Registry returns; the static
// initialisation is thread-safe.
const std::shared_ptr<const corvex::Registry>& defaultRegistry() {
  static const auto reg = std::make_shared<const corvex::Registry>(corvex::DefaultRegistry());
  return reg;
}

// Also true for an empty document, because all_of holds on an empty range.
bool blankOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The host state; every member is guarded by `mu`.
struct Host {
  std::mutex mu;
  std::unique_ptr<Core> current;
  CancelFunc cancel;
  bool running = false;
  std::string fingerprint;
};

Host& host() {
  static Host h;
  return h;
}

// The caller must hold `mu`. Each step checks for something to release, so calling this with
// nothing running is harmless.
void stopLocked(Host& h) {
  if (h.current) {
    (void)h.current->Close();
    h.current.reset();
  }
  if (h.cancel) {
    h.cancel();
    h.cancel = nullptr;
  }
  h.running = false;
  h.fingerprint.clear();
}

}  // namespace

Context Background() { return Context{}; }

Context Registry(const Context& parent) {
  Context c = parent;
  c.registry = defaultRegistry();
  return c;
}

Result<Started> Start(const Context& ctx, std::string_view document) {
  if (blankOnly(document)) return Error::make("empty config");
  // A document of exactly 4194304 bytes still passes.
  if (document.size() > kMaxDocumentBytes) return Error::make("config too large (>{} bytes)", kMaxDocumentBytes);
  Context rc = Registry(ctx);
  auto opts = corvex::ParseOptions(*rc.registry, document);
  if (!opts.ok()) return Error{opts.error().message, nullptr};
  auto source = std::make_shared<std::stop_source>();
  // The lambda shares ownership of the stop source, which therefore lives as long as any copy of
  // the cancel function.
  CancelFunc cancel = [source] { source->request_stop(); };
  auto engine = corvex::Engine::Create(*rc.registry, opts.take());
  if (!engine.ok()) {
    cancel();
    return Error{engine.error().message, nullptr};
  }
  auto core = std::make_unique<EngineCore>(engine.take());
  // A failed start may have brought up part of the instance, so it is closed before the error is
  // returned.
  if (auto st = core->Start(); !st.ok()) {
    (void)core->Close();
    cancel();
    return st.error();
  }
  return Started{std::move(core), std::move(cancel), Fingerprint(document)};
}

StartOnceResult StartOnce(std::string_view document) {
  Host& h = host();
  std::lock_guard lk(h.mu);
  std::string fp = Fingerprint(document);
  if (h.current && h.running && fp == h.fingerprint) return {true, "", fp};
  // The old engine goes down before the new document is even parsed, so a failed start leaves
  // nothing running and no stored fingerprint.
  stopLocked(h);
  auto started = Start(Background(), document);
  if (!started.ok()) return {false, started.error().message, fp};
  h.current = std::move(started->core);
  h.cancel = std::move(started->cancel);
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

}  // namespace zt::corepkg
