// The engine configuration document: the engine template read into a generic JSON tree, the transforms
// that shape it for a start, and its canonical serialisation.
//
// A document belongs to the one task that assembles it; every transform takes it by reference and changes
// it in place. Readers are lenient about types: a member of an unexpected type counts as absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "document/game.h"
#include "error.h"

namespace zt {

using Json = nlohmann::json;

inline constexpr const char* kTemplateFile = "zt-core-tun.json";
inline constexpr const char* kEngineLogFile = "zt-core-corvex.log";
inline constexpr const char* kTagWgEp = "wg-ep";
inline constexpr const char* kTagDirect = "direct";
inline constexpr const char* kTagWgOut = "wg-out";
// A template larger than this is refused rather than read (the shipped one is a few KiB).
inline constexpr std::uintmax_t kTemplateMaxBytes = 16u << 20;

// ---- the document as a whole ----

// The directory whose "zt-core-tun.json" is in force: the run directory when it has one, otherwise the
// installed data directory when that has one, otherwise the run directory (so errors name it).
std::filesystem::path templateDir();
// Reads and parses "zt-core-tun.json" in `templateDir()` afresh on every call.
Result<Json> loadTemplate();
// The same for a template in `dir` (the run directory is `settings().runDir`).
Result<Json> loadTemplateFrom(const std::filesystem::path& dir);
// An independent copy made by serialising and parsing back; an empty object when that fails.
Json deepCopy(const Json& doc);
// Compact, keys in byte order, Go-style escapes; "配置序列化失败: %w" for a value that has no JSON form.
Result<std::string> marshalCfg(const Json& doc);
// Points the engine log at the run directory; "ZT_LOG_LEVEL" (read now) overrides the level.
void applyLogSettings(Json& doc);
// Removes the retired outbounds ("ss-out", "hy2-out"); returns how many it removed.
int stripLegacyOutbounds(Json& doc);

// ---- game rules ----

// Writes the game list's rules behind the template's preamble rules, ahead of its other rules.
void injectGames(Json& doc, const std::vector<gameEntry>& games);
// True for a rule that stays ahead of the game rules: a sniff action, or protocols that are all DNS.
bool isPreambleRule(const Json& rule);
// Port ranges ("first:last") per network ("tcp", "udp") of one ports text; only non-empty networks appear.
std::map<std::string, std::vector<std::string>> parsePortRules(std::string_view text);
// An unsigned decimal; the errors are exactly "empty", "not digit" and "overflow" (above 1048576).
Result<std::uint64_t> parseUint(std::string_view text);
// Case-insensitive path patterns, one per group of at most `groupSize` names (names already sorted).
std::vector<std::string> procNameRegexes(const std::vector<std::string>& names, size_t groupSize);
// The name with regular-expression metacharacters and spaces escaped.
std::string quoteProcName(std::string_view name);

// ---- mode transforms ----

// Split mode: no TUN inbound, and everything that reaches the engine leaves through the tunnel by default.
void applySplitTransform(Json& doc);
// Points every rule naming "ss-out", "hy2-out" or "wg-ep", and a final other than "direct", at `target`.
void remapOutbounds(Json& doc, const std::string& target);
// Adds the "wg-out" direct outbound bound to the kernel tunnel's interface, once.
void applyKernelOutbound(Json& doc, const std::string& interfaceName);
// Gives the document the retired outbounds and rules naming them (dump mode only).
void applyLegacyTemplate(Json& doc);

// ---- helpers shared by the transforms ----

// Trims white space as Go's strings.TrimSpace does (ASCII and Unicode spaces).
std::string_view trimSpace(std::string_view s);
// Lower-cases ASCII letters, and the two non-ASCII letters whose lower case is ASCII (U+212A, U+0130).
std::string lowerName(std::string_view s);

}  // namespace zt
