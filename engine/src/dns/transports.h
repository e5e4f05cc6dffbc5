// DNS transports of the document: "udp", "tcp" (a server on the network), "local" (the system
// resolver) and "hosts" (fixed names). Each answers wire-format queries on the engine's io_context.
#pragma once

#include <corvex/registry.h>

#include <memory>

#include "engine/context.h"
#include "engine/resolver.h"

namespace corvex {

KindConstructor<DnsTransport> UdpDnsConstructor();
KindConstructor<DnsTransport> TcpDnsConstructor();
KindConstructor<DnsTransport> LocalDnsConstructor();
KindConstructor<DnsTransport> HostsDnsConstructor();

}  // namespace corvex
