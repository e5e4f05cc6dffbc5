#include "engine_host/hash.h"

#include <openssl/evp.h>

#include "document/jsonread.h"
#include "document/jsonw.h"

namespace zt::engine_host {

std::string fastHash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) len = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Eight bytes give the sixteen digits; a failed digest (never seen in practice) still yields 16 digits.
  for (unsigned int i = 0; i < 8; ++i) {
    unsigned char b = i < len ? digest[i] : 0;
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string Fingerprint(std::string_view document) {
  auto parsed = parseJson(document);
  if (!parsed.ok()) return fastHash(document);
  return fastHash(marshalCanonical(parsed.value()));
}

}  // namespace zt::engine_host
