// The Registry holds the constructors of the kinds an engine can be built from. Each kind has a
// parser (JSON object -> typed options, errors carry the path) and a constructor (typed options ->
// runtime object). Parsing refuses kinds the registry does not hold.
#pragma once

#include <corvex/error.h>
#include <corvex/options.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace corvex {

class Inbound;
class Outbound;
class Service;
class DnsTransport;
class EngineContext;

// Parses one member object (its "type" already checked) at `path` (e.g. "inbounds[1]"); errors
// carry the full path of the offending field.
using KindParser = std::function<Result<std::shared_ptr<TypedOptions>>(const nlohmann::json&, const std::string&)>;
// Builds the runtime object from the options its parser made. Runs in Engine::Create.
template <typename T>
using KindConstructor = std::function<Result<std::unique_ptr<T>>(EngineContext&, const TypedOptions&)>;

template <typename T>
struct Kind {
  KindParser parse;
  KindConstructor<T> construct;
};

class Registry {
 public:
  void AddInbound(std::string kind, Kind<Inbound> k) { inbounds_[std::move(kind)] = std::move(k); }
  void AddOutbound(std::string kind, Kind<Outbound> k) { outbounds_[std::move(kind)] = std::move(k); }
  void AddEndpoint(std::string kind, Kind<Outbound> k) { endpoints_[std::move(kind)] = std::move(k); }
  void AddDns(std::string kind, Kind<DnsTransport> k) { dns_[std::move(kind)] = std::move(k); }
  void AddService(std::string kind, Kind<Service> k) { services_[std::move(kind)] = std::move(k); }

  // nullptr when the kind is not registered.
  const Kind<Inbound>* FindInbound(std::string_view kind) const { return Find(inbounds_, kind); }
  const Kind<Outbound>* FindOutbound(std::string_view kind) const { return Find(outbounds_, kind); }
  const Kind<Outbound>* FindEndpoint(std::string_view kind) const { return Find(endpoints_, kind); }
  const Kind<DnsTransport>* FindDns(std::string_view kind) const { return Find(dns_, kind); }
  const Kind<Service>* FindService(std::string_view kind) const { return Find(services_, kind); }

 private:
  template <typename M>
  static const typename M::mapped_type* Find(const M& m, std::string_view kind) {
    auto it = m.find(kind);
    return it == m.end() ? nullptr : &it->second;
  }
  std::map<std::string, Kind<Inbound>, std::less<>> inbounds_;
  std::map<std::string, Kind<Outbound>, std::less<>> outbounds_;
  std::map<std::string, Kind<Outbound>, std::less<>> endpoints_;
  std::map<std::string, Kind<DnsTransport>, std::less<>> dns_;
  std::map<std::string, Kind<Service>, std::less<>> services_;
};

// The registry of this build: inbound tun, mixed, direct; outbound direct; endpoint wireguard;
// DNS tcp, udp, hosts, local; service resolved (whose constructor always fails on this platform).
Registry DefaultRegistry();

}  // namespace corvex
