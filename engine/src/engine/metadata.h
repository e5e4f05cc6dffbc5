// What the engine knows about one connection or UDP flow: where it came from, where it goes, and what
// sniffing and process lookup found out. Routing reads it; the tracker and the Clash API show it.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/stream.h"

namespace corvex {

enum class Network { kTcp, kUdp };

inline const char* NetworkName(Network n) { return n == Network::kTcp ? "tcp" : "udp"; }

struct Metadata {
  std::string inbound;       // tag of the inbound that accepted it
  std::string inbound_type;  // "mixed", "tun", "direct"
  Network network = Network::kTcp;
  // Clash "type": "HTTP", "HTTPConnect", "Socks5", "Tun", "Direct", "Inner" (API delay tests).
  std::string type;
  boost::asio::ip::address source_ip;
  uint16_t source_port = 0;
  // Where the client's own socket is connected to: our listener for proxy clients, the original
  // destination for captured flows. Unset (port 0) when unknown; with it the owner lookup asks the
  // OS for exactly one socket.
  boost::asio::ip::address peer_ip;
  uint16_t peer_port = 0;
  Destination destination;
  std::string protocol;      // sniffed: "tls", "http", "dns", or ""
  std::string sniffed_host;  // SNI or Host header when sniffing found one
  std::string process_name;  // filled by process lookup when a rule needs it
  std::string process_path;
  bool owner_looked_up = false;           // the lookup ran (at most once per connection), found or not
  std::vector<uint8_t> process_verdicts;  // the rules' process verdicts so far (route/router.h)
};

}  // namespace corvex
