// Configuration of the development service: who may call it, what it hands out, where it listens.
// Read from a JSON file; command-line flags override single values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace devsvc {

struct User {
  std::string token;  // bearer token; never printed
  std::string email;
  std::string planName;
  nlohmann::json planId = 1;  // 1 is the free plan
  bool wgEnabled = true;      // false: registration answers "enabled": false
  std::string configError;    // non-empty: wg-config answers {"ok": false, "error": configError}
};

struct Relay {
  std::string publicKey;
  std::string host = "127.0.0.1";
  std::int64_t port = 51820;
  std::string addressPool = "10.77.0.0/24";  // the relay holds .1; devices get .2 upward
  std::int64_t mtu = 1420;
  std::int64_t keepalive = 25;
  std::vector<std::string> allowedIPs;
  std::vector<std::string> command;  // relay control command; "PUBKEY IP" are appended per new device
};

struct Release {
  std::string version;
  std::string notes;
  std::string url;         // path under the base where the installer is served
  std::string file;        // installer on disk; its digest and size are computed when the answer is made
  std::string signingKey;  // Ed25519 private key (PEM file): when set, records carry "signature"
};

struct Config {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 8787;
  std::string portFile;  // where the bound port is written once listening (for port 0)
  std::string tlsCert, tlsKey;
  std::int64_t maxSkewSec = 300;  // accepted distance between X-ZT-TS and this machine's clock
  std::vector<User> users;
  nlohmann::json node = nlohmann::json::object();  // {"name", "region", "endpoint"} of wg-config
  nlohmann::json nodes = nlohmann::json::array();  // the /api/nodes list; "last_check" filled when absent
  nlohmann::json games = nlohmann::json::array();  // game entries handed out by wg-config
  std::vector<std::string> promotePorts;           // report-ports promotes these port texts
  std::optional<Relay> relay;
  std::optional<Release> release;
};

// Reads a configuration object; the error names the member that is wrong.
bool parseConfig(const nlohmann::json& j, Config& out, std::string& error);
// Splits a command line at white space (no shell, no quoting).
std::vector<std::string> splitCommand(const std::string& text);

}  // namespace devsvc
