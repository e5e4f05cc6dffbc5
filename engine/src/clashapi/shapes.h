// JSON shapes of the API's answers, as common Clash dashboards read them.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "clashapi/api.h"

namespace corvex::clashapi {

// One outbound as /proxies shows it, or null when the name is unknown ("GLOBAL" is the selector).
nlohmann::json ProxyJson(const ApiState& state, const std::string& name);
// {"proxies": {name: ProxyJson...}} with every outbound and endpoint plus "GLOBAL".
nlohmann::json ProxiesJson(const ApiState& state);
// {"downloadTotal", "uploadTotal", "connections": [...], "memory"}.
nlohmann::json ConnectionsJson(Tracker& tracker);
nlohmann::json RulesJson(const ApiState& state);
nlohmann::json ConfigsJson(const ApiState& state);
nlohmann::json MemoryJson();
// RFC 3339 in UTC with milliseconds: "2026-01-02T03:04:05.678Z".
std::string Rfc3339(std::chrono::system_clock::time_point t);

// Resident memory of this process in bytes; 0 where the platform cannot tell.
uint64_t ProcessMemoryBytes();

}  // namespace corvex::clashapi
