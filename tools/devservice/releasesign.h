// Signing of release records with the publisher's Ed25519 key, so that a client built with the matching
// public key (ZT_RELEASE_PUBKEY) accepts the service's releases. The key comes from a PEM file given at
// start (`openssl genpkey -algorithm ed25519`); none is built in.
#pragma once

#include <cstdint>
#include <string>

namespace devsvc {

// The bytes the client verifies: a fixed first line, then version, url, size and lower-case SHA-256 hex.
std::string releaseSignedText(const std::string& version, const std::string& url, std::int64_t size,
                              const std::string& sha256);

// The Base64 signature of `text` under the private key in `keyFile`, or "" with `error` set.
std::string signEd25519(const std::string& keyFile, const std::string& text, std::string& error);

// The Base64 raw public key of the private key in `keyFile` (the value for ZT_RELEASE_PUBKEY), or "" with `error`.
std::string ed25519PublicKey(const std::string& keyFile, std::string& error);

}  // namespace devsvc
