/*
 * Builds the text of a release record, signs text with an Ed25519 key read from a PEM file, and
 * derives the matching public key. signEd25519() and ed25519PublicKey() both load the key afresh
 * through loadKey(), which sets the error text on failure, and both return Base64 or an empty
 * string. No state is kept between calls.
 */
#include "releasesign.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace devsvc {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key loadKey(const std::string& keyFile, std::string& error) {
  Key key(nullptr, EVP_PKEY_free);
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(keyFile.c_str(), "rb"), std::fclose);
  if (!f) {
    error = "cannot read release key " + keyFile;
    return key;
  }
  key.reset(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    error = "release key " + keyFile + ": not an Ed25519 private key in PEM form";
    key.reset();
  }
  return key;
}

std::string base64(const unsigned char* data, std::size_t len) {
  // Four characters for each started group of three bytes: a 64-byte signature gives 4 * 22 = 88,
  // a 32-byte key 4 * 11 = 44. EVP_EncodeBlock also writes a NUL, which lands on the string's own
  // terminator.
  std::string out(4 * ((len + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string releaseSignedText(const std::string& version, const std::string& url, std::int64_t size,
                              const std::string& sha256) {
  // The signature covers these exact bytes, the last newline included, so a change of order or
  // spacing breaks verification.
  return "zintrail-release-v1\nversion=" + version + "\nurl=" + url + "\nsize=" + std::to_string(size) +
         "\nsha256=" + sha256 + "\n";
}

std::string signEd25519(const std::string& keyFile, const std::string& text, std::string& error) {
  Key key = loadKey(keyFile, error);
  if (!key) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  // Ed25519 does its own hashing, so the digest is null and the whole text goes into one
  // EVP_DigestSign call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    error = "signing the release record failed";
    return "";
  }
  return base64(sig, len);
}

std::string ed25519PublicKey(const std::string& keyFile, std::string& error) {
  Key key = loadKey(keyFile, error);
  if (!key) return "";
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1) {
    error = "release key " + keyFile + ": no public key";
    return "";
  }
  return base64(raw, len);
}

}  // namespace devsvc
