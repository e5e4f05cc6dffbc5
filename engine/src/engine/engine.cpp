#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

#include "clashapi/server.h"
#include "engine/engine_impl.h"
#include "tun/register.h"

namespace corvex {

namespace asio = boost::asio;

namespace {
// Connections and TUN packets spread over the machine's cores; the bound keeps a many-core desktop from
// spending threads (and their stacks) on a program that mostly waits. Idle threads sleep in the reactor.
constexpr unsigned kMinThreads = 2, kMaxThreads = 8;

// How long Close waits for connections to end before it stops the threads that carry them.
constexpr auto kDrainTime = std::chrono::milliseconds(500);

unsigned WorkerThreads() { return std::clamp(std::thread::hardware_concurrency(), kMinThreads, kMaxThreads); }

// Stops at the first unknown type or failed construction; what was already built stays in *out for
// Close to take down.
template <typename T, typename FindKind>
Status Construct(EngineContext& ctx, const std::vector<std::shared_ptr<const TypedOptions>>& list, FindKind find,
                 std::vector<std::unique_ptr<T>>* out) {
  for (const auto& o : list) {
    auto* kind = find(o->type);
    if (!kind) return Error{"unknown type \"" + o->type + "\""};
    auto made = kind->construct(ctx, *o);
    if (!made) return made.error();
    out->push_back(std::move(made.value()));
  }
  return {};
}
}  // namespace

Engine::Impl::Impl(const Registry&, Options options) : options_(std::move(options)), io_(std::make_unique<EngineIo>()) {
  // A concurrency hint of one: each loop is run by exactly one thread (others only post to it).
  for (unsigned i = 0, n = WorkerThreads(); i < n; ++i) loops_.push_back(std::make_unique<EngineIo>(1));
}

Engine::Impl::~Impl() { Close(); }

Status Engine::Impl::Build(const Registry& reg) {
  std::string err;
  if (!log_.Configure(options_.log, &err)) log_.Log(LogLevel::kWarn, err);
  std::string final_tag = options_.route.final;
  if (final_tag.empty() && !options_.outbounds.empty()) final_tag = options_.outbounds.front()->tag;
  if (final_tag.empty() && !options_.endpoints.empty()) final_tag = options_.endpoints.front()->tag;
  router_ = std::make_unique<Router>(options_.route, final_tag);
  protect_ = MakeSocketProtector(options_);
  if (router_->NeedsProcess()) process_ = MakeProcessLookup(options_.owner_helper);
  std::vector<std::shared_ptr<const TypedOptions>> dns_opts(options_.dns.servers.begin(), options_.dns.servers.end());
  if (auto st = Construct<DnsTransport>(
          *this, dns_opts, [&](const std::string& k) { return reg.FindDns(k); }, &dns_);
      !st)
    return st;
  DnsTransport* final_dns = dns_.empty() ? nullptr : dns_.front().get();
  std::string want =
      !options_.route.default_domain_resolver.empty() ? options_.route.default_domain_resolver : options_.dns.final;
  for (auto& t : dns_)
    if (t->Tag() == want) final_dns = t.get();
  resolver_ = std::make_unique<DnsRouter>(*io_, final_dns, options_.dns.strategy);
  dispatcher_ =
      std::make_unique<DispatcherImpl>(DispatchDeps{router_.get(), resolver_.get(), &tracker_, &log_, process_.get(),
                                                    [this](const std::string& t) { return FindOutbound(t); }});
  if (auto st = Construct<Outbound>(
          *this, options_.outbounds, [&](const std::string& k) { return reg.FindOutbound(k); }, &outbounds_);
      !st)
    return st;
  if (auto st = Construct<Outbound>(
          *this, options_.endpoints, [&](const std::string& k) { return reg.FindEndpoint(k); }, &outbounds_);
      !st)
    return st;
  if (auto st = Construct<Inbound>(
          *this, options_.inbounds, [&](const std::string& k) { return reg.FindInbound(k); }, &inbounds_);
      !st)
    return st;
  if (auto st = Construct<Service>(
          *this, options_.services, [&](const std::string& k) { return reg.FindService(k); }, &services_);
      !st)
    return st;
  if (!options_.experimental.clash_api.external_controller.empty()) {
    auto api = MakeClashApiServer(*this, options_.experimental.clash_api);
    if (!api) return api.error();
    clash_ = std::move(api.value());
  }
  return {};
}

Outbound* Engine::Impl::FindOutbound(const std::string& tag) {
  for (auto& o : outbounds_)
    if (o->Tag() == tag) return o.get();
  return nullptr;
}

PacketTunnel* Engine::Impl::FindPacketTunnel() {
  for (auto& o : outbounds_)
    if (PacketTunnel* t = o->Packets()) return t;
  return nullptr;
}

std::vector<std::string> Engine::Impl::PeerHosts() const {
  std::vector<std::string> hosts;
  for (const auto& o : outbounds_)
    for (auto& host : o->PeerHosts()) hosts.push_back(std::move(host));
  return hosts;
}

std::vector<OutboundInfo> Engine::Impl::Outbounds() const {
  std::vector<OutboundInfo> out;
  for (const auto& o : outbounds_) out.push_back(OutboundInfo{o->Tag(), o->ClashType()});
  return out;
}

// Dials without consulting the rules or adding a tracker entry. An unknown tag is reported through
// a post, so the handler never runs inside this call.
void Engine::Impl::DialThrough(const std::string& tag, const Destination& dest, Executor ex, DialHandler handler) {
  Outbound* out = FindOutbound(tag);
  if (!out) return asio::post(ex, [handler] { handler(make_error_code(asio::error::host_not_found), nullptr); });
  dispatcher_->ResolveAndDial(*out, dest, ex, std::move(handler));
}

Status Engine::Impl::Start() {
  if (closed_) return Error{"engine is closed"};
  if (started_) return Error{"engine already started"};
  started_ = true;
  work_.emplace(io_->get_executor());
  auto run = [this](asio::io_context& io) {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {  // a handler must never take the engine down
        log_.Logf(LogLevel::kError, "engine: handler failed: {}", e.what());
      }
    }
  };
  for (unsigned i = 0, n = WorkerThreads(); i < n; ++i) threads_.emplace_back([this, run] { run(*io_); });
  for (auto& loop : loops_) {
    loop_work_.emplace_back(loop->get_executor());
    threads_.emplace_back([run, io = loop.get()] { run(*io); });
  }
  auto start_all = [](auto& list, const char* what, LogHub& log) -> Status {
    for (auto& x : list)
      if (auto st = x->Start(); !st) {
        log.Logf(LogLevel::kError, "start {}: {}", what, st.error().message);
        return st;
      }
    return {};
  };
  Status st = start_all(outbounds_, "outbound", log_);
  if (st) st = start_all(dns_, "dns", log_);
  if (st) st = start_all(services_, "service", log_);
  if (st) st = start_all(inbounds_, "inbound", log_);
  if (st && clash_) st = clash_->Start();
  if (!st) {
    Close();
    return st;
  }
  log_.Log(LogLevel::kInfo, "corvex started");
  return {};
}

void Engine::Impl::Close() {
  if (closed_) return;
  closed_ = true;
  if (started_) {
    // Connections end while the worker threads and the TUN still run, so their FIN or RST reaches the
    // programs (a captured one's goes back through the device) instead of leaving them to time out.
    for (auto& in : inbounds_) in->EndConnections();
    tracker_.CloseAll();
    auto open = [this] {
      size_t n = tracker_.Count();
      for (auto& in : inbounds_) n += in->OpenConnections();
      return n;
    };
    auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    while (open() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  work_.reset();
  loop_work_.clear();
  io_->stop();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  if (clash_) clash_->Close();
  for (auto& x : inbounds_) x->Close();
  tracker_.CloseAll();
  for (auto& x : services_) x->Close();
  for (auto& x : outbounds_) x->Close();
  for (auto& x : dns_) x->Close();
  // Handlers still queued own sessions and their sockets; dropping them frees them all. Members with io
  // objects of their own go first, while the io_contexts still exist.
  clash_.reset();
  inbounds_.clear();
  services_.clear();
  tracker_.Clear();
  io_->DropHandlers();
  for (auto& loop : loops_) loop->DropHandlers();
  io_.reset();
  loops_.clear();
  outbounds_.clear();
  dns_.clear();
  if (started_) log_.Log(LogLevel::kInfo, "corvex closed");
  log_.Close();
}

Result<std::unique_ptr<Engine>> Engine::Create(const Registry& registry, Options options) {
  auto impl = std::make_unique<Impl>(registry, std::move(options));
  if (auto st = impl->Build(registry); !st) {
    impl->Close();
    return st.error();
  }
  return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Result<int> RemoveLeftoverRoutes() { return RemoveTunRouteLeftovers(); }

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() { Close(); }
Status Engine::Start() { return impl_->Start(); }
void Engine::Close() { impl_->Close(); }

}  // namespace corvex
