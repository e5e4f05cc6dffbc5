// Document fingerprints: the engine host compares them to skip restarting an engine whose document did
// not change. Two documents that differ only in white space or key order share a fingerprint.
#pragma once

#include <string>
#include <string_view>

namespace zt::engine_host {

// The first 16 lowercase hexadecimal digits of the SHA-256 digest of `bytes`.
std::string fastHash(std::string_view bytes);

// fastHash of the document's canonical JSON form, or of its raw bytes when it is not JSON.
std::string Fingerprint(std::string_view document);

}  // namespace zt::engine_host
