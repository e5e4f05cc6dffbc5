/*
 * Supplies the process with one X25519 key pair in Base64, built on OpenSSL. loadOrCreateKey runs
 * makeKeyPair once: it deletes the retired key file, draws 32 random bytes, clamps them, derives
 * the public key and encodes both halves. The outcome, key or error, stays in a function-local
 * static that later calls copy from. The Base64 and public-key helpers work on raw bytes held in
 * strings and keep no state.
 */
#include "tunnel/key.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "log.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

// Takes the oldest entry off OpenSSL's per-thread error queue, so a second call for the same
// failure gives the next entry or the fallback text.
std::string opensslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Unset and empty variables look the same to the callers, which lets them fall back with a plain
// empty() test.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string homeDir() {
  std::string home = envOr("HOME");
  if (home.empty()) home = envOr("USERPROFILE");
  return home;
}

// The extension is the part from the last "."; a path separator met first means there is none.
std::string extOf(const std::string& name) {
  // The test comes before the decrement, so index 0 is still visited and the unsigned counter does
  // not wrap inside the loop. "wg.key" gives ".key", while "a.d/key" stops at the slash and gives
  // an empty text.
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') return "";
    if (name[i] == '.') return name.substr(i);
  }
  return "";
}

std::string bracketList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

void warnKeyLikeNeighbours(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> suspects;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    const std::string ext = extOf(name);
    if (ext == ".key" || ext == ".pem") suspects.push_back(name);
  }
  if (!suspects.empty()) logMsg("[KEY] 同目录仍有疑似密钥文件, 请人工确认: {}", bracketList(suspects));
}

// The standard X25519 clamping: the low three bits of the first byte are cleared; in the last byte
// the top bit is cleared and the next one set. A first byte of 0xFF becomes 0xF8, and a last byte
// of 0x00 becomes 0x40. The string must hold 32 bytes.
void clamp(std::string& priv) {
  priv[0] = static_cast<char>(static_cast<unsigned char>(priv[0]) & 0xF8);
  priv[31] = static_cast<char>((static_cast<unsigned char>(priv[31]) & 0x7F) | 0x40);
}

Result<wgKey> makeKeyPair() {
  // Done first, so the old file goes even when making the new key fails.
  purgeLegacyKeyFile();
  std::string priv(32, '\0');
  if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(priv.data()), 32) != 1) {
    return Error::wrap(Error{opensslError(), nullptr}, "读取随机数失败: {}");
  }
  clamp(priv);
  auto pub = x25519Public(priv);
  if (!pub) return pub.error();
  return wgKey{base64Encode(priv), base64Encode(pub.value())};
}

}  // namespace

Result<std::string> x25519Public(const std::string& priv32) {
  // OpenSSL gets a bare pointer and a length, so a wrong size is turned away here with a message
  // that names it.
  if (priv32.size() != 32) return Error::make("X25519 私钥长度错误: {}", priv32.size());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(priv32.data()),
                                   priv32.size()),
      EVP_PKEY_free);
  if (!key) return Error::make("X25519: {}", opensslError());
  std::string pub(32, '\0');
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 || len != 32) {
    return Error::make("X25519: {}", opensslError());
  }
  return pub;
}

std::string base64Encode(const std::string& bytes) {
  // Four characters for each started group of three bytes: 32 bytes give 4 * (34 / 3) = 44.
  // EVP_EncodeBlock also writes a closing zero byte, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return Error::make("Base64 长度错误: {}", text.size());
  std::string out(3 * text.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Error::make("Base64 格式错误");
  std::size_t pad = 0;
  for (std::size_t i = text.size(); i-- > 0 && text[i] == '=';) ++pad;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so these are cut off here. A 32-byte key
  // has 44 characters with one "=": 33 bytes come back, and 33 - 1 leaves 32.
  out.resize(static_cast<std::size_t>(n) - std::min<std::size_t>(pad, 2));
  return out;
}

fs::path legacyKeyFile() {
  std::string base = envOr("APPDATA");
  if (base.empty()) base = homeDir();
  return fs::path(base) / "Zintrail" / "wg-key.json";
}

void purgeLegacyKeyFile() {
  const fs::path path = legacyKeyFile();
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // No old file is the usual case and ends quietly, without a log line.
  if (ec || !fs::exists(st)) return;
  if (!fs::remove(path, ec) || ec) {
    logMsg("[KEY] 删除历史明文私钥失败: {}", path.string());
    return;
  }
  logMsg("[KEY] 已删除历史遗留明文私钥: {}", path.string());
  warnKeyLikeNeighbours(path.parent_path());
}

Result<wgKey> loadOrCreateKey() {
  static std::once_flag once;
  static std::optional<Result<wgKey>> made;
  // Threads that arrive during the first call wait here until it has finished, so they all get the
  // same pair.
  std::call_once(once, [] { made.emplace(makeKeyPair()); });
  return *made;
}

// The text carries the private key in the clear, so it must not reach the log.
Result<std::string> dumpKeyJSON() {
  auto key = loadOrCreateKey();
  if (!key) return key.error();
  // Base64 texts need no escaping, so the two members can be written as they stand.
  return "{\"priv\":\"" + key->priv + "\",\"pub\":\"" + key->pub + "\"}";
}

}  // namespace zt
