// The document's DNS section as the engine's Resolver: queries go to the final server; lookups ask
// for A and/or AAAA as the strategy says and keep answers for their TTL (bounded) in a small cache.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/resolver.h"

namespace corvex {

class DnsRouter : public Resolver {
 public:
  // `server` may be nullptr (no DNS section): lookups then use the system resolver.
  DnsRouter(boost::asio::io_context& io, DnsTransport* server, std::string strategy);
  void Lookup(const std::string& host, LookupHandler handler) override;
  void Exchange(DnsMessage query, ExchangeHandler handler) override;

 private:
  struct Cached {
    std::vector<boost::asio::ip::address> addresses;
    std::chrono::steady_clock::time_point expires;
  };
  std::vector<uint16_t> QueryTypes() const;
  void SystemLookup(const std::string& host, LookupHandler handler);
  void Store(const std::string& host, const std::vector<boost::asio::ip::address>& addrs, uint32_t ttl);

  boost::asio::io_context& io_;
  DnsTransport* server_;
  std::string strategy_;
  std::mutex mu_;
  std::map<std::string, Cached> cache_;
  uint16_t next_id_ = 1;
};

}  // namespace corvex
