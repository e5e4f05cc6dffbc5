// What the Clash-compatible API reads and does. The engine implements ControlView; the clashapi
// library builds its server on it (MakeClashApiServer in clashapi/server.h).
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "engine/dispatcher.h"
#include "engine/loghub.h"
#include "engine/outbound.h"
#include "engine/tracker.h"

namespace corvex {

struct OutboundInfo {
  std::string tag;         // "direct", "wg-ep"
  std::string clash_type;  // "Direct", "WireGuard"
};

struct RuleInfo {
  std::string type;     // Clash-style rule type: "ProcessName", "ProcessPathRegex", "DstPortRange", "Match"...
  std::string payload;  // the rule's values joined by ","
  std::string proxy;    // outbound tag, or "reject", "sniff", "hijack-dns"
};

class ControlView {
 public:
  virtual ~ControlView() = default;
  // Outbounds, then endpoints, in document order.
  virtual std::vector<OutboundInfo> Outbounds() const = 0;
  // Tag used when no rule matches.
  virtual std::string FinalOutbound() const = 0;
  // Resolves dest (domain through the DNS section) and dials it through the outbound `tag`, bypassing
  // the rules, for delay tests. Unknown tag: handler gets host_not_found. Runs the handler on `ex`.
  virtual void DialThrough(const std::string& tag, const Destination& dest, Executor ex, DialHandler handler) = 0;
  virtual std::vector<RuleInfo> Rules() const = 0;
  // The engine's own, under the names EngineContext gives them, so the engine serves both with one.
  virtual Tracker& tracker() = 0;
  virtual LogHub& log() = 0;
  // The engine's io_context (running while the engine runs).
  virtual boost::asio::io_context& io() = 0;
};

}  // namespace corvex
