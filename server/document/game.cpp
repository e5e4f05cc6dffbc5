/*
 * Turns game entries to and from JSON and decides each entry's rule group. One table of keys and
 * member pointers drives the writer, the lenient reader and the strict decoder, so a field added
 * there reaches all three. The list decoder runs the strict entry decoder on each element and, at
 * the first failure, returns that error instead of the entries read so far.
 */
#include "document/game.h"

#include <array>

#include "document/config.h"
#include "document/jsonread.h"

namespace zt {
namespace {

struct Field {
  const char* key;
  std::string gameEntry::*member;
};

constexpr std::array<Field, 4> kFields{{
    {"process", &gameEntry::Process},
    {"tier", &gameEntry::Tier},
    {"transport", &gameEntry::Transport},
    {"ports", &gameEntry::Ports},
}};

std::string lowerTrimmed(std::string_view s) { return lowerName(trimSpace(s)); }

}  // namespace

// Tier " FREE " gives "free", and so does an empty Tier with Transport "ss". Tier "pro" with
// Transport "ss" gives "pro", as Transport is read only when Tier is blank.
std::string gameEntry::tier() const {
  std::string t = lowerTrimmed(Tier);
  if (t.empty()) t = lowerTrimmed(Transport);
  return (t == "free" || t == "ss") ? "free" : "pro";
}

void to_json(nlohmann::json& j, const gameEntry& g) {
  j = nlohmann::json::object();
  for (const auto& f : kFields) j[f.key] = g.*f.member;
}

void from_json(const nlohmann::json& j, gameEntry& g) {
  // Clears a reused entry, so that skipped keys do not keep old values.
  g = gameEntry{};
  for (const auto& f : kFields) {
    const nlohmann::json* v = findMemberFold(j, f.key);
    if (v && v->is_string()) g.*f.member = v->get<std::string>();
  }
}

Result<gameEntry> decodeGameEntry(const nlohmann::json& j) {
  gameEntry g;
  if (j.is_null()) return g;
  if (!j.is_object()) return Error::make("json: cannot unmarshal {} into Go value of type gameEntry", jsonKindName(j));
  for (const auto& f : kFields) {
    const nlohmann::json* v = findMemberFold(j, f.key);
    if (!v || v->is_null()) continue;
    if (!v->is_string())
      return Error::make("json: cannot unmarshal {} into Go struct field gameEntry.{} of type string", jsonKindName(*v),
                         f.key);
    g.*f.member = v->get<std::string>();
  }
  return g;
}

Result<std::vector<gameEntry>> decodeGameList(const nlohmann::json& j) {
  std::vector<gameEntry> games;
  if (j.is_null()) return games;
  if (!j.is_array()) return Error::make("json: cannot unmarshal {} into Go value of type []gameEntry", jsonKindName(j));
  for (const auto& element : j) {
    auto g = decodeGameEntry(element);
    if (!g) return g.error();
    games.push_back(std::move(g.value()));
  }
  return games;
}

}  // namespace zt
