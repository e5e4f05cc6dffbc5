/*
 * Turns an already parsed JSON document into a Config, checking types on the way. parseConfig
 * reads the top level and hands each user, the relay and the release to its own parse function;
 * each of them uses a `reader` whose prefix puts the full member name into the error. Values go
 * into `out` as they are read, so absent members keep what it held, and a false return can leave
 * it partly filled. The first failure ends the parse.
 */
#include "devconfig.h"

#include <sstream>

namespace devsvc {
namespace {

using nlohmann::json;

// Reads optional members with type checks; every failure names the member.
struct reader {
  // Both references must outlive the reader, which is why it is used only as a local of the parse
  // functions. `where` ends in a dot, or is empty at the top level.
  const json& obj;
  std::string where;
  std::string& error;

  // Absent and null both mean "not given": `out` is left alone and the result is true. The other
  // typed reads follow the same rule.
  bool str(const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return fail(key, "a string");
    out = it->get<std::string>();
    return true;
  }
  bool integer(const char* key, std::int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    // Tests how the number is stored, so 25 passes and 25.0 is refused.
    if (!it->is_number_integer()) return fail(key, "an integer");
    out = it->get<std::int64_t>();
    return true;
  }
  bool boolean(const char* key, bool& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_boolean()) return fail(key, "a boolean");
    out = it->get<bool>();
    return true;
  }
  // Appends to `out` without clearing it; elements before a bad one have been added by the time
  // the read fails.
  bool strings(const char* key, std::vector<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_array()) return fail(key, "an array of strings");
    for (const auto& e : *it) {
      if (!e.is_string()) return fail(key, "an array of strings");
      out.push_back(e.get<std::string>());
    }
    return true;
  }
  // Returns false so that callers can write `return fail(...)`. With where "users[2]." and key
  // "token" the text reads "users[2].token: expected a string".
  bool fail(const char* key, const char* want) {
    error = where + key + ": expected " + want;
    return false;
  }
};

bool parseUser(const json& j, std::size_t i, User& u, std::string& error) {
  if (!j.is_object()) {
    error = "users[" + std::to_string(i) + "]: expected an object";
    return false;
  }
  reader r{j, "users[" + std::to_string(i) + "].", error};
  // Copied as raw JSON of any type, with no check.
  if (j.contains("plan_id")) u.planId = j["plan_id"];
  if (!(r.str("token", u.token) && r.str("email", u.email) && r.str("plan_name", u.planName) &&
        r.boolean("wg_enabled", u.wgEnabled) && r.str("config_error", u.configError)))
    return false;
  // Runs after the reads, so it catches an absent or null token as well as an empty one.
  if (u.token.empty()) return r.fail("token", "a non-empty string");
  return true;
}

bool parseRelay(const json& j, Relay& relay, std::string& error) {
  if (!j.is_object()) {
    error = "relay: expected an object";
    return false;
  }
  reader r{j, "relay.", error};
  std::string command;
  if (!(r.str("public_key", relay.publicKey) && r.str("host", relay.host) && r.integer("port", relay.port) &&
        r.str("address_pool", relay.addressPool) && r.integer("mtu", relay.mtu) &&
        r.integer("keepalive", relay.keepalive) && r.strings("allowed_ips", relay.allowedIPs) &&
        r.str("command", command)))
    return false;
  // An absent command stays "", which splits into an empty word list.
  relay.command = splitCommand(command);
  return true;
}

bool parseRelease(const json& j, Release& rel, std::string& error) {
  if (!j.is_object()) {
    error = "release: expected an object";
    return false;
  }
  reader r{j, "release.", error};
  return r.str("version", rel.version) && r.str("notes", rel.notes) && r.str("url", rel.url) &&
         r.str("file", rel.file) && r.str("signing_key", rel.signingKey);
}

// These members are stored as raw JSON: only the outer type is checked, not the entries. Unlike
// the reader's members, a null here is an error.
bool parseLists(const json& j, Config& out, std::string& error) {
  for (auto [key, dst] : {std::pair{"nodes", &out.nodes}, {"games", &out.games}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_array()) {
      error = std::string(key) + ": expected an array";
      return false;
    }
    *dst = j[key];
  }
  if (j.contains("node")) {
    if (!j["node"].is_object()) {
      error = "node: expected an object";
      return false;
    }
    out.node = j["node"];
  }
  return true;
}

}  // namespace

// Runs of white space count as one separator and quotes are ordinary characters: a "b c" gives the
// three words a, "b and c".
std::vector<std::string> splitCommand(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

bool parseConfig(const json& j, Config& out, std::string& error) {
  if (!j.is_object()) {
    error = "configuration: expected an object";
    return false;
  }
  reader r{j, "", error};
  // Read into 64 bits so that the range test comes before narrowing: 70000 would turn into 4464 in
  // 16 bits. Starting from out.port keeps the default when the member is absent.
  std::int64_t port = out.port;
  if (!(r.str("listen", out.listen) && r.integer("port", port) && r.str("tls_cert", out.tlsCert) &&
        r.str("tls_key", out.tlsKey) && r.integer("max_skew_sec", out.maxSkewSec) &&
        r.strings("promote_ports", out.promotePorts) && parseLists(j, out, error)))
    return false;
  if (port < 0 || port > 65535) return r.fail("port", "a port number");
  out.port = static_cast<std::uint16_t>(port);
  if (j.contains("users")) {
    if (!j["users"].is_array()) return r.fail("users", "an array");
    for (std::size_t i = 0; i < j["users"].size(); ++i) {
      User u;
      if (!parseUser(j["users"][i], i, u, error)) return false;
      out.users.push_back(std::move(u));
    }
  }
  if (j.contains("relay") && !j["relay"].is_null()) {
    // Filled as a local and moved in only when every member was read, so a bad relay object does
    // not replace the one `out` holds.
    Relay relay;
    if (!parseRelay(j["relay"], relay, error)) return false;
    out.relay = std::move(relay);
  }
  if (j.contains("release") && !j["release"].is_null()) {
    Release rel;
    if (!parseRelease(j["release"], rel, error)) return false;
    out.release = std::move(rel);
  }
  return true;
}

}  // namespace devsvc
