// Parsers of the typed members this engine knows; DefaultRegistry pairs them with constructors.
#pragma once

#include <corvex/registry.h>

namespace corvex {

Result<std::shared_ptr<TypedOptions>> ParseTunInbound(const nlohmann::json& obj, const std::string& path);
Result<std::shared_ptr<TypedOptions>> ParseMixedInbound(const nlohmann::json& obj, const std::string& path);
Result<std::shared_ptr<TypedOptions>> ParseDirectInbound(const nlohmann::json& obj, const std::string& path);
Result<std::shared_ptr<TypedOptions>> ParseDirectOutbound(const nlohmann::json& obj, const std::string& path);
Result<std::shared_ptr<TypedOptions>> ParseWireGuardEndpoint(const nlohmann::json& obj, const std::string& path);
// One parser for every DNS server kind; which members are allowed depends on the kind.
Result<std::shared_ptr<TypedOptions>> ParseDnsServer(const nlohmann::json& obj, const std::string& path);
Result<std::shared_ptr<TypedOptions>> ParseResolvedService(const nlohmann::json& obj, const std::string& path);

}  // namespace corvex
