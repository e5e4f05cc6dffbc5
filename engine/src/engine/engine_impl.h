// Engine::Impl: owns the io_context and its threads, the connections' loops and theirs, the log,
// tracker, router, DNS, dispatcher and every member the document declared, and is the EngineContext
// and ControlView they all use.
//
// Life: Create builds everything (nothing bound). Start runs the threads, then starts endpoints and
// outbounds, DNS, services, inbounds and the Clash API. Close stops the io_context and the loops and
// joins the threads first, so every member's Close runs single-threaded; destroying the io_context
// and the loops then frees every session still parked in a handler, with its sockets.
#pragma once

#include <corvex/engine.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dns/dns_router.h"
#include "engine/context.h"
#include "engine/control.h"
#include "engine/dispatch.h"
#include "engine/inbound.h"
#include "engine/outbound.h"
#include "platform/process_lookup.h"
#include "route/router.h"

namespace corvex {

// An io_context whose pending handlers can be dropped ahead of its destruction. A handler parked on one
// of the engine's contexts may own objects of another (a connection's sockets on its loop, a DNS
// exchange on the shared pool): every context drops its handlers first, while all of them still exist.
class EngineIo : public boost::asio::io_context {
 public:
  using io_context::io_context;
  void DropHandlers() { shutdown(); }
};

struct Engine::Impl : public EngineContext, public ControlView {
  Impl(const Registry& registry, Options options);
  ~Impl() override;
  Status Build(const Registry& registry);
  Status Start();
  void Close();

  // EngineContext; io, log and tracker serve ControlView too
  boost::asio::io_context& io() override { return *io_; }
  size_t LoopCount() const override { return loops_.size(); }
  boost::asio::io_context& Loop(size_t i) override { return *loops_[i % loops_.size()]; }
  LogHub& log() override { return log_; }
  Dispatcher& dispatcher() override { return *dispatcher_; }
  Resolver& resolver() override { return *resolver_; }
  Tracker& tracker() override { return tracker_; }
  Outbound* FindOutbound(const std::string& tag) override;
  PacketTunnel* FindPacketTunnel() override;
  std::string Protect(std::intptr_t handle, bool v6) override { return protect_ ? protect_(handle, v6) : ""; }
  std::vector<std::string> PeerHosts() const override;

  // ControlView
  std::vector<OutboundInfo> Outbounds() const override;
  std::string FinalOutbound() const override { return router_ ? router_->final_tag() : std::string(); }
  void DialThrough(const std::string& tag, const Destination& dest, Executor ex, DialHandler handler) override;
  std::vector<RuleInfo> Rules() const override { return router_ ? router_->Describe() : std::vector<RuleInfo>{}; }

  Options options_;
  LogHub log_;
  Tracker tracker_;
  std::unique_ptr<EngineIo> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  // The connections' loops (Loop), one thread each, beside the shared pool that runs io_.
  std::vector<std::unique_ptr<EngineIo>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> loop_work_;
  std::vector<std::thread> threads_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<ProcessLookup> process_;
  std::vector<std::unique_ptr<DnsTransport>> dns_;
  std::unique_ptr<DnsRouter> resolver_;
  std::unique_ptr<DispatcherImpl> dispatcher_;
  std::vector<std::unique_ptr<Outbound>> outbounds_;  // outbounds, then endpoints
  std::vector<std::unique_ptr<Inbound>> inbounds_;
  std::vector<std::unique_ptr<Service>> services_;
  std::unique_ptr<Service> clash_;
  std::function<std::string(std::intptr_t, bool)> protect_;
  bool started_ = false, closed_ = false;
};

}  // namespace corvex
