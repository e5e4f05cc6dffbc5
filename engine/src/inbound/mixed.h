// The "mixed" inbound: HTTP proxy and SOCKS5 on one TCP port, told apart by the first byte (5 is
// SOCKS5). Sessions parse with the pure parsers of socks5.h and http_proxy.h and hand connections
// to the Dispatcher.
#pragma once

#include <corvex/registry.h>

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "engine/asio_stream.h"
#include "engine/context.h"
#include "engine/inbound.h"
#include "engine/metadata.h"

namespace corvex {

KindConstructor<Inbound> MixedInboundConstructor();

// What a session needs to know about the inbound that accepted it. Copied into each session, so a
// session never calls back into the inbound object.
struct InboundInfo {
  std::string tag;
  std::string kind;
  boost::asio::ip::address listen;
};

class ConnectionSlot;

// Session entry points, one per protocol; `initial` holds bytes already read from the client.
void StartSocksSession(EngineContext& ctx, const InboundInfo& info, std::unique_ptr<TcpStream> client,
                       std::string initial, std::shared_ptr<ConnectionSlot> slot);
void StartHttpSession(EngineContext& ctx, const InboundInfo& info, std::unique_ptr<TcpStream> client,
                      std::string initial, std::shared_ptr<ConnectionSlot> slot);

// Fills the source and inbound fields of a new connection's metadata.
Metadata ClientMetadata(const InboundInfo& info, const boost::asio::ip::tcp::socket& socket, const char* type);

}  // namespace corvex
