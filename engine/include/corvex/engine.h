// Public API of corvex, the in-process tunnel engine:
//   auto reg = corvex::DefaultRegistry();
//   auto opts = corvex::ParseOptions(reg, document);          // path errors: "inbounds[1].listen_port: expected
//   integer" auto eng = corvex::Engine::Create(reg, std::move(*opts));  // constructs every member
//   eng.value()->Start();  ...  eng.value()->Close();          // Close releases every socket, device, tunnel
// Two Engine instances never run at once (the host guarantees it).
#pragma once

#include <corvex/error.h>
#include <corvex/options.h>
#include <corvex/registry.h>

#include <memory>
#include <string_view>

namespace corvex {

// Parses a JSON document into options. Unknown kinds, unknown fields and wrong types are refused
// with the path of the offending member. Pure: touches no socket or file.
Result<Options> ParseOptions(const Registry& registry, std::string_view json_text);

// Removes every route and rule that a "tun" inbound with auto_route added and never removed (its process
// died before Close): they carry the engine's marker, nothing else is touched. Call while no engine runs
// routes of its own. The number removed, or why not.
Result<int> RemoveLeftoverRoutes();

class Engine {
 public:
  // Builds every inbound, outbound, endpoint, DNS server and service from `options` through the
  // registry's constructors; binds nothing yet. Fails with the first constructor's error.
  static Result<std::unique_ptr<Engine>> Create(const Registry& registry, Options options);
  ~Engine();  // Close()
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the worker threads, endpoints, outbounds, DNS, inbounds and the control API, in that order.
  // On failure everything started so far is closed again and the error is returned.
  Status Start();
  // Stops every listener and connection, joins the threads and releases every socket, device and
  // tunnel; afterwards the same ports can be bound again at once. Idempotent; safe without Start.
  void Close();

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvex
