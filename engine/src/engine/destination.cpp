/*
 * Formats destinations as text, preferring the host name over the address and bracketing bare
 * IPv6, as in [::1]:53.
 */
#include "engine/stream.h"

namespace corvex {

std::string Destination::HostText() const {
  if (!host.empty()) return host;
  return ip ? ip->to_string() : std::string();
}

std::string Destination::ToString() const {
  std::string h = HostText();
  if (host.empty() && ip && ip->is_v6()) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

}  // namespace corvex
