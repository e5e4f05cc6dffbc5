// This process's WireGuard key pair. It is made once, from the operating system's random source, on the
// first use and kept in memory only for the life of the process: every new process registers a new
// public key. Earlier releases kept the private key in a plaintext file; the first use deletes it.
#pragma once

#include <filesystem>
#include <string>

#include "error.h"

namespace zt {

struct wgKey {
  std::string priv;  // clamped X25519 private key, standard Base64 with padding (44 characters)
  std::string pub;   // its public key, same form
};

// The process-wide key pair, made by the first call (which also purges the retired key file).
// A failed first call spends the once-only step: later calls return the same error.
Result<wgKey> loadOrCreateKey();

// Where earlier releases kept the private key: $APPDATA (or the home directory)/Zintrail/wg-key.json.
std::filesystem::path legacyKeyFile();

// Deletes the retired key file and warns about key-like files left beside it; logs, never fails.
void purgeLegacyKeyFile();

// The key dump: {"priv":"…","pub":"…"} (no blanks, no newline) for the process-wide pair, or the error.
Result<std::string> dumpKeyJSON();

// Building blocks, exposed for tests: the X25519 public key of a 32-byte private key, and Base64.
Result<std::string> x25519Public(const std::string& priv32);
std::string base64Encode(const std::string& bytes);
Result<std::string> base64Decode(const std::string& text);

}  // namespace zt
