// Typed form of the engine document. ParseOptions (engine.h) builds it; every typed member
// (inbound, outbound, endpoint, DNS server, service) is parsed by the kind the Registry holds for its
// "type", so the structs below are what each kind's constructor receives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvex {

// Common head of every typed member; a kind's constructor downcasts to its own struct.
struct TypedOptions {
  std::string type;
  std::string tag;
  virtual ~TypedOptions() = default;
};

struct LogOptions {
  bool disabled = false;
  std::string level = "info";  // trace debug info warn error fatal panic
  std::string output;          // file path; empty = standard error
  bool timestamp = true;
};

// --- inbounds ---------------------------------------------------------------------------------
struct TunInboundOptions : TypedOptions {
  std::string interface_name;
  std::vector<std::string> address;  // prefixes "172.19.0.1/30", validated
  uint32_t mtu = 9000;
  bool auto_route = false;
  bool strict_route = false;
  std::string stack;  // accepted for compatibility: "system", "gvisor", "mixed" (we always use our own)
};

struct MixedInboundOptions : TypedOptions {
  std::string listen = "127.0.0.1";  // an IP literal, validated
  uint16_t listen_port = 0;
};

struct DirectInboundOptions : TypedOptions {
  std::string listen = "127.0.0.1";
  uint16_t listen_port = 0;
  std::string network;           // "", "tcp" or "udp" ("" = both)
  std::string override_address;  // fixed destination host or IP (required in effect: empty = refuse)
  uint16_t override_port = 0;    // 0 = keep the port the client used (the listen port)
};

// --- outbounds and endpoints ------------------------------------------------------------------
struct DirectOutboundOptions : TypedOptions {
  std::string bind_interface;  // SO_BINDTODEVICE on Linux; IP_BOUND_IF elsewhere
};

struct WireGuardPeerOptions {
  std::string address;  // host name or IP of the peer
  uint16_t port = 0;
  std::string public_key;                      // Base64 of 32 bytes, validated
  std::string pre_shared_key;                  // Base64 of 32 bytes or empty, validated
  std::vector<std::string> allowed_ips;        // prefixes, validated
  uint32_t persistent_keepalive_interval = 0;  // seconds, 0 = off
};

struct WireGuardEndpointOptions : TypedOptions {
  uint32_t mtu = 1408;
  std::vector<std::string> address;  // prefixes of the local tunnel address(es), validated
  std::string private_key;           // Base64 of 32 bytes, validated; never logged
  uint16_t listen_port = 0;          // 0 = ephemeral
  std::vector<WireGuardPeerOptions> peers;
};

// --- DNS --------------------------------------------------------------------------------------
struct DnsServerOptions : TypedOptions {
  std::string server;                                          // tcp/udp: IP literal of the server
  uint16_t server_port = 0;                                    // 0 = 53
  std::vector<std::string> path;                               // hosts: files to read
  std::map<std::string, std::vector<std::string>> predefined;  // hosts: name -> addresses
};

struct DnsOptions {
  std::vector<std::shared_ptr<const DnsServerOptions>> servers;
  std::string final;     // tag of the default server; "" = the first server
  std::string strategy;  // "", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"
};

// --- route ------------------------------------------------------------------------------------
struct PortRange {
  uint16_t first = 0;
  uint16_t last = 0;
};

// What a rule does with a connection it matches.
enum class RouteAction { kRoute, kSniff, kHijackDns, kReject };
// The document's name of an action: "route", "sniff", "hijack-dns", "reject".
const char* RouteActionName(RouteAction action);

struct RuleOptions {
  std::vector<std::string> inbound, network, protocol, domain, domain_suffix, ip_cidr;
  std::vector<uint16_t> port;
  std::vector<PortRange> port_range;  // "a:b", ":b", "a:"
  std::vector<std::string> process_name, process_path, process_path_regex;
  std::optional<bool> ip_is_private;
  RouteAction action = RouteAction::kRoute;
  std::string outbound;              // action route
  std::vector<std::string> sniffer;  // action sniff: "tls", "http", "dns"; empty = all
  uint32_t sniff_timeout_ms = 300;   // action sniff
  std::string method = "default";    // action reject: "default" (reset/ICMP-like close) or "drop"
};

struct RouteOptions {
  std::vector<RuleOptions> rules;
  std::string final;  // tag; "" = the first outbound
  bool find_process = false;
  bool auto_detect_interface = false;
  std::string default_domain_resolver;  // DNS server tag; "" = dns.final
};

// --- experimental -----------------------------------------------------------------------------
struct ClashApiOptions {
  std::string external_controller;  // "127.0.0.1:9090"; empty = off
  std::string secret;               // bearer secret; never logged
  std::string external_ui;
  std::string default_mode;
};

struct ExperimentalOptions {
  ClashApiOptions clash_api;
};

struct Options {
  LogOptions log;
  DnsOptions dns;
  std::vector<std::shared_ptr<const TypedOptions>> inbounds;
  std::vector<std::shared_ptr<const TypedOptions>> outbounds;
  std::vector<std::shared_ptr<const TypedOptions>> endpoints;
  std::vector<std::shared_ptr<const TypedOptions>> services;
  RouteOptions route;
  ExperimentalOptions experimental;
  // Set by the program that hosts the engine, never read from the document: where an owner helper
  // listens (a Unix socket), so that process rules also name the programs of other users on Linux when
  // the engine may not read their /proc entries itself; "" for none.
  std::string owner_helper;
};

}  // namespace corvex
