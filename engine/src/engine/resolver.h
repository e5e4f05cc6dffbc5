// DNS seen from the rest of the engine: transports exchange wire-format messages; the Resolver
// (the document's DNS section) turns names into addresses and answers hijacked queries.
#pragma once

#include <corvex/error.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/lifecycle.h"

namespace corvex {

using DnsMessage = std::vector<uint8_t>;
using ExchangeHandler = std::function<void(Result<DnsMessage>)>;
using LookupHandler = std::function<void(Result<std::vector<boost::asio::ip::address>>)>;

class DnsTransport : public Lifecycle {
 public:
  virtual const std::string& Tag() const = 0;
  // Answers one query message (wire format, RFC 1035). The handler runs once, on the engine's
  // io_context, within the transport's time-out (5 s); operation aborted after Close.
  virtual void Exchange(DnsMessage query, ExchangeHandler handler) = 0;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Addresses of `host` through the DNS section (final server, strategy). IP literals come back as is.
  // Fails with "lookup <host>: <reason>". Handler runs once on the engine's io_context.
  virtual void Lookup(const std::string& host, LookupHandler handler) = 0;
  // Answers a client's query through the DNS section (hijack-dns).
  virtual void Exchange(DnsMessage query, ExchangeHandler handler) = 0;
};

}  // namespace corvex
