// The remote service's answers read from the status and body of a completed exchange. They are apart
// from the exchange itself so that whatever a service (or whoever answers in its place) sends can be
// decoded, tested and fuzzed without a network; the service client calls them after each exchange.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "service/worker.h"

namespace zt {

// The "/api/wg-config" answer: the game list and node (status 200, "ok" true), the local configuration
// for 404, or a failure whose message quotes the status or the decoding error.
fetchResult decodeConfigReply(long status, const std::string& body);
// The "/api/wg/register" answer: the tunnel parameters of its "wg" member, or an error.
Result<wgConfig> decodeRegisterReply(long status, const std::string& body);
// The "/api/report-ports" answer: the ports the service promoted, or an error.
Result<std::vector<std::string>> decodeReportReply(long status, const std::string& body);

}  // namespace zt
