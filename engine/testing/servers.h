// Loopback servers for engine tests: an HTTP server, a UDP echo and a tiny DNS server, each on an
// ephemeral port with its own thread; stopped and joined by their destructors.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvex::testing {

// Answers every request with 200 and the body "hello from <path>" (keep-alive honoured); POST bodies
// are echoed back as "posted <n> bytes: <body>".
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
};

// Sends every datagram back to its sender.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  uint16_t port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// Answers A queries for the names it holds (UDP and TCP on the same port); others get NXDOMAIN.
class DnsServer {
 public:
  explicit DnsServer(std::map<std::string, std::string> a_records);
  ~DnsServer();
  uint16_t port() const { return port_; }
  int queries() const { return queries_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<int> queries_{0};
};

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output only
};

// Runs a shell command line and collects its standard output.
CommandResult RunCommand(const std::string& command);

// A document with a mixed inbound on 127.0.0.1:<port>, a direct outbound and the given extra
// members merged in (route, dns...). Port 0 picks a free port the engine reports through its log.
std::string MixedDocument(uint16_t port, const std::string& extra_members = "");

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests on loopback).
uint16_t FreePort();

}  // namespace corvex::testing
