/*
 * Resolves host names to addresses and forwards raw DNS messages. Lookup tries an address literal,
 * then the cache, then the DNS server if there is one, else the system resolver; both of the last
 * two store what they find. Exchange passes a query to the server, or answers it through Lookup
 * when there is none. The mutex guards the cache and the id counter. Callbacks hold a bare `this`,
 * so the router must outlive its pending lookups.
 */
#include "dns/dns_router.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "dns/message.h"
#include "options/netaddr.h"

namespace corvex {

namespace asio = boost::asio;

namespace {
constexpr size_t kCacheMax = 1024;

// Collects the answers to one Lookup and is shared by its query callbacks. It has no lock, so
// those callbacks must not run at the same time.
struct Gather {
  std::string host;
  LookupHandler handler;
  size_t pending = 0;
  std::vector<asio::ip::address> v4, v6;
  uint32_t ttl = 600;
  std::string error;
  bool prefer_v6 = false;
};
}  // namespace

DnsRouter::DnsRouter(asio::io_context& io, DnsTransport* server, std::string strategy)
    : io_(io), server_(server), strategy_(std::move(strategy)) {}

// "prefer_ipv6" and unknown strategies ask for both types; the preference only orders the result.
std::vector<uint16_t> DnsRouter::QueryTypes() const {
  if (strategy_ == "ipv4_only") return {dns::kTypeA};
  if (strategy_ == "ipv6_only") return {dns::kTypeAAAA};
  return {dns::kTypeA, dns::kTypeAAAA};
}

void DnsRouter::Store(const std::string& host, const std::vector<asio::ip::address>& addrs, uint32_t ttl) {
  std::lock_guard lock(mu_);
  // A full cache is emptied as a whole, which bounds it without tracking age or use.
  if (cache_.size() >= kCacheMax) cache_.clear();
  // A TTL of 0 is still kept for 5 seconds, and one of 86400 for only 600.
  ttl = std::clamp<uint32_t>(ttl, 5, 600);
  cache_[host] = Cached{addrs, std::chrono::steady_clock::now() + std::chrono::seconds(ttl)};
}

void DnsRouter::Lookup(const std::string& host, LookupHandler handler) {
  // Answers known at once are posted, so the handler does not run inside the caller's Lookup.
  if (auto ip = ParseIp(host))
    return asio::post(io_, [handler, ip = *ip] { handler(std::vector<asio::ip::address>{ip}); });
  if (host.empty() || host.size() > 253)
    return asio::post(io_, [handler, host] { handler(Error{"lookup " + host + ": invalid name"}); });
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(host);
    // An expired entry is passed over and stays until Store overwrites it or clears the cache.
    if (it != cache_.end() && it->second.expires > std::chrono::steady_clock::now())
      return asio::post(io_, [handler, a = it->second.addresses] { handler(a); });
  }
  if (!server_) return SystemLookup(host, std::move(handler));
  auto g = std::make_shared<Gather>();
  g->host = host;
  g->handler = std::move(handler);
  g->prefer_v6 = strategy_ == "prefer_ipv6";
  auto types = QueryTypes();
  // Set in full before the first query is sent; counted up in the loop, it could reach zero after
  // an early answer and finish without the second type.
  g->pending = types.size();
  for (uint16_t t : types) {
    uint16_t id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
    }
    server_->Exchange(dns::BuildQuery(id, host, t), [this, g](Result<DnsMessage> r) {
      if (!r)
        g->error = r.error().message;
      else if (auto a = dns::ParseAnswer(r.value())) {
        for (const auto& ip : a->addresses) (ip.is_v4() ? g->v4 : g->v6).push_back(ip);
        // An answer without addresses does not shorten the lifetime of those found by the other
        // query.
        if (!a->addresses.empty()) g->ttl = std::min(g->ttl, a->min_ttl);
        if (a->rcode == dns::kRcodeNxDomain) g->error = "no such host";
      } else {
        g->error = "malformed answer";
      }
      // The last callback finishes the lookup, whichever type it was for.
      if (--g->pending) return;
      std::vector<asio::ip::address> all = g->prefer_v6 ? g->v6 : g->v4;
      const auto& rest = g->prefer_v6 ? g->v4 : g->v6;
      all.insert(all.end(), rest.begin(), rest.end());
      // One failed query does no harm if the other found an address; the error is used only when
      // both lists are empty. Failures are not cached.
      if (all.empty())
        return g->handler(Error{"lookup " + g->host + ": " + (g->error.empty() ? "no address" : g->error)});
      Store(g->host, all, g->ttl);
      g->handler(all);
    });
  }
}

void DnsRouter::SystemLookup(const std::string& host, LookupHandler handler) {
  // Captured by its own handler, which keeps the resolver alive until the answer arrives.
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(io_);
  resolver->async_resolve(host, "", [this, resolver, host, handler](boost::system::error_code ec, auto results) {
    if (ec) return handler(Error{"lookup " + host + ": " + ec.message()});
    std::vector<asio::ip::address> all;
    for (const auto& e : results) all.push_back(e.endpoint().address());
    // The system resolver reports no TTL, so a fixed 60 seconds is used.
    Store(host, all, 60);
    handler(all);
  });
}

void DnsRouter::Exchange(DnsMessage query, ExchangeHandler handler) {
  if (!server_) {
    // No DNS section: answer A/AAAA through the system resolver.
    auto q = dns::ParseQuestion(query);
    if (!q) return asio::post(io_, [handler] { handler(Error{"dns: malformed query"}); });
    // Whatever made the lookup fail, the client gets a well-formed NXDOMAIN reply and not an
    // error.
    return Lookup(q->name, [q = *q, handler](Result<std::vector<asio::ip::address>> r) {
      handler(dns::BuildResponse(q, r ? dns::kRcodeNoError : dns::kRcodeNxDomain,
                                 r ? r.value() : std::vector<asio::ip::address>{}, 60));
    });
  }
  // Passed on unchanged; neither the cache nor the strategy applies to raw messages.
  server_->Exchange(std::move(query), std::move(handler));
}

}  // namespace corvex
