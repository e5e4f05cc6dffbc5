/*
 * Builds the table that maps kind names from a document to the function that parses their options
 * and the constructor that creates the object. The four DNS kinds share one parser and differ only
 * in their constructor.
 */
#include "dns/transports.h"
#include "inbound/direct_inbound.h"
#include "inbound/mixed.h"
#include "options/kinds.h"
#include "outbound/direct.h"
#include "tun/register.h"
#include "wireguard/register.h"

namespace corvex {

namespace {

// Constructor of the "resolved" service: it exists for documents written for Linux desktops.
KindConstructor<Service> ResolvedConstructor() {
  // The kind is registered with its own parser, so its options can still be parsed; the error
  // comes only when the service is constructed.
  return [](EngineContext&, const TypedOptions&) -> Result<std::unique_ptr<Service>> {
    return Error{"resolved service is only supported on Linux"};
  };
}

}  // namespace

Registry DefaultRegistry() {
  Registry r;
  r.AddInbound("tun", {ParseTunInbound, TunInboundConstructor()});
  r.AddInbound("mixed", {ParseMixedInbound, MixedInboundConstructor()});
  r.AddInbound("direct", {ParseDirectInbound, DirectInboundConstructor()});
  r.AddOutbound("direct", {ParseDirectOutbound, DirectOutboundConstructor()});
  r.AddEndpoint("wireguard", {ParseWireGuardEndpoint, WireGuardEndpointConstructor()});
  r.AddDns("tcp", {ParseDnsServer, TcpDnsConstructor()});
  r.AddDns("udp", {ParseDnsServer, UdpDnsConstructor()});
  r.AddDns("hosts", {ParseDnsServer, HostsDnsConstructor()});
  r.AddDns("local", {ParseDnsServer, LocalDnsConstructor()});
  r.AddService("resolved", {ParseResolvedService, ResolvedConstructor()});
  return r;
}

}  // namespace corvex
