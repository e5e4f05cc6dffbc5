/*
 * Runs route.exe and judges its text output to pin one address to the current default gateway.
 * addHostRoute asks defaultGateway for the next hop, which prints the route table and hands it to
 * parseDefaultGateway; delHostRoute needs no gateway. When a command fails, its output and error
 * text are searched for English and Chinese phrases, so that a route already there, or already
 * gone, ends as success. No state is kept here: a caller that wants to undo a route has to
 * remember its address.
 */
#include "tunnel/hostroute.h"

#include <boost/asio/ip/address.hpp>
#include <initializer_list>
#include <sstream>

#include "document/config.h"
#include "log.h"

namespace zt {

namespace {

constexpr const char* kRouteExe = "route.exe";

// Only the two texts go through lowerName; the needles are compared as written, so a new needle
// has to be given in lower case.
bool containsAny(const std::string& output, const std::string& errText, std::initializer_list<const char*> needles) {
  const std::string out = lowerName(output), err = lowerName(errText);
  for (const char* n : needles)
    if (out.find(n) != std::string::npos || err.find(n) != std::string::npos) return true;
  return false;
}

// A gateway column: an IP address that is not the unspecified IPv4 address.
bool isGatewayAddress(const std::string& field) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(field, ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return !(a.is_v4() && a.to_v4().to_uint() == 0);
}

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(std::move(f));
  return out;
}

std::string errText(const cmdResult& r) { return r.err ? r.err->message : std::string(); }

}  // namespace

cmdResult routeHide(const std::vector<std::string>& args) {
  return runHidden(std::chrono::milliseconds(0), kRouteExe, args);
}

Result<std::string> parseDefaultGateway(const std::string& routePrint) {
  for (const auto& raw : splitLines(routePrint)) {
    std::string line(trimSpace(raw));
    if (line.rfind("IPv4", 0) == 0 || line.rfind("Active Routes", 0) == 0) continue;
    // Only rows whose destination is the default route are of interest; the first one with a
    // usable gateway wins, whatever its metric.
    if (line.rfind("0.0.0.0", 0) != 0) continue;
    auto f = fields(line);
    // The columns are destination, mask, gateway, interface, metric, so the gateway is f[2]. When
    // that column holds a word such as "On-link" instead of an address, f[3] is tried.
    if (f.size() >= 3 && isGatewayAddress(f[2])) return f[2];
    if (f.size() >= 4 && isGatewayAddress(f[3])) return f[3];
  }
  return Error::make("route print 里找不到默认网关 (网络可能未就绪)");
}

Result<std::string> defaultGateway() {
  cmdResult r = routeHide({"print", "-4"});
  if (!r.ok()) r = routeHide({"print"});
  if (!r.ok()) return *r.err;
  return parseDefaultGateway(r.output);
}

Status addHostRoute(const std::string& address) {
  // The table is read afresh on each call, so the route follows the gateway in force now.
  auto gw = defaultGateway();
  if (!gw.ok()) return gw.error();
  cmdResult r =
      routeHide({"add", address, "mask", "255.255.255.255", gw.value(), "metric", std::to_string(hostRouteMetric)});
  if (r.ok()) {
    logMsg("[ROUTE] 已加主机路由 {}/32 -> {} (metric {})", address, gw.value(), hostRouteMetric);
    return Status::Ok();
  }
  if (isRouteAlreadyExists(r.output, errText(r))) return Status::Ok();
  return *r.err;
}

Status delHostRoute(const std::string& address) {
  cmdResult r = routeHide({"delete", address, "mask", "255.255.255.255"});
  if (r.ok()) {
    logMsg("[ROUTE] 已删主机路由 {}/32", address);
    return Status::Ok();
  }
  if (isRouteNotFound(r.output, errText(r))) return Status::Ok();
  return *r.err;
}

bool isRouteAlreadyExists(const std::string& output, const std::string& errText) {
  return containsAny(output, errText, {"already exists", "已存在", "object already"});
}

bool isRouteNotFound(const std::string& output, const std::string& errText) {
  return containsAny(output, errText, {"not found", "找不到", "cannot find", "没有找到"});
}

}  // namespace zt
