// One game of a game list as the remote service, the control API's start call and the dump mode send it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "error.h"

namespace zt {

struct gameEntry {
  std::string Process;    // "process": the game's executable file name
  std::string Tier;       // "tier": "free", anything else is the group "pro"
  std::string Transport;  // "transport": retired transport name; decides the group when Tier is empty
  std::string Ports;      // "ports": comma-separated port items ("9000", "udp:8000-8080", "tcp:443")

  // The rule group: "free" or "pro".
  std::string tier() const;

  bool operator==(const gameEntry&) const = default;
};

// Writes all four keys.
void to_json(nlohmann::json& j, const gameEntry& g);
// Lenient and never throws: a key that is absent, null or not a string reads as the empty string.
void from_json(const nlohmann::json& j, gameEntry& g);

// Strict decoding with the semantics of a typed JSON decoder: keys match case-insensitively (an exact
// match wins), null leaves a field empty, unknown keys are ignored, a value of the wrong type is an error.
Result<gameEntry> decodeGameEntry(const nlohmann::json& j);
// A list of game entries; a JSON null is an empty list, anything else but an array is an error.
Result<std::vector<gameEntry>> decodeGameList(const nlohmann::json& j);

}  // namespace zt
