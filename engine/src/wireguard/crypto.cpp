/*
 * Supplies the WireGuard code with its keys, AEAD, hashes and key derivation, mostly through
 * OpenSSL. Seal and Open build their nonce from a counter, while XSeal and XOpen turn a 24-byte
 * nonce into a subkey and a short nonce; both pairs end in SealNonce and OpenNonce. Hash carries
 * Hmac, which in turn carries Kdf. Algorithm handles are shared by the process, but the working
 * contexts belong to one thread each, so calls on different threads do not disturb one another.
 */
#include "wireguard/crypto.h"

#include <cxxabi.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

// NOLINTNEXTLINE(bugprone-reserved-identifier): the C++ ABI names this module handle; we only refer to it.
extern "C" void* __dso_handle;

namespace corvex::wg {
namespace {

// Fetching searches OpenSSL's providers, which is too slow for each packet, so the handle is
// fetched once and kept for the life of the process.
const EVP_CIPHER* AeadCipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

const EVP_MD* Blake2s() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

EVP_MAC* Blake2sMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return mac;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

// Unlike the cipher and digest contexts, which get their algorithm at each init, a MAC context is
// bound to it on creation.
struct MacCtx {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMac());
  ~MacCtx() { EVP_MAC_CTX_free(ctx); }
};

// One context of each kind per thread, reused for every packet. The object lives on the heap and is freed
// through the C++ runtime's thread-exit list: a thread_local object with a destructor would be simpler,
// but MinGW's emulated TLS releases such an object's storage before its destructor runs.
template <class T>
T& PerThread() {
  // Callers on a thread share this object, so one operation must be finished before the next of
  // its kind starts.
  thread_local T* obj = nullptr;
  if (!obj) {
    obj = new T();
    __cxxabiv1::__cxa_thread_atexit([](void* p) { delete static_cast<T*>(p); }, obj, &__dso_handle);
  }
  return *obj;
}

EVP_CIPHER_CTX* ThreadCipher() { return PerThread<CipherCtx>().ctx; }

// The first four bytes stay zero and the counter follows in little-endian order: 0x0102 gives n[4]
// = 0x02 and n[5] = 0x01. A counter must not repeat under the same key.
std::array<uint8_t, 12> CounterNonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// Little-endian on every host: bytes 01 02 03 04 load as 0x04030201.
uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// n must be 1 to 31, since a shift by 32 is undefined for this type.
uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void QuarterRound(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b], x[d] = Rotl(x[d] ^ x[a], 16);
  x[c] += x[d], x[b] = Rotl(x[b] ^ x[c], 12);
  x[a] += x[b], x[d] = Rotl(x[d] ^ x[a], 8);
  x[c] += x[d], x[b] = Rotl(x[b] ^ x[c], 7);
}

}  // namespace

// A plain memset before a buffer goes out of use may be optimized away; OPENSSL_cleanse is not.
void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

void RandomBytes(MutBytes out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();  // no safe way on
}

Key GeneratePrivateKey() {
  Key k;
  RandomBytes(k);
  // X25519 clamping: the low three bits are cleared, the top bit is cleared and the one below it
  // set. A last byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

// Failure is reported only as an all-zero key.
Key PublicKey(const Key& private_key) {
  Pkey p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Key pub{};
  size_t len = pub.size();
  if (!p || EVP_PKEY_get_raw_public_key(p.get(), pub.data(), &len) != 1) pub.fill(0);
  return pub;
}

std::optional<Key> SharedSecret(const Key& private_key, const Key& public_key) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Pkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  if (!priv || !pub) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  Key out{};
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::nullopt;
  }
  // Some public keys of low order lead to zero whatever the private key is, so that result counts
  // as a failed exchange.
  Key zero{};
  if (Equal(out, zero)) return std::nullopt;
  return out;
}

// `out` needs room for plain.size() + kTagSize bytes, as the tag is written right behind the
// ciphertext.
void SealNonce(const Key& key, const std::array<uint8_t, 12>& nonce, Bytes plain, Bytes ad, MutBytes out) {
  EVP_CIPHER_CTX* ctx = ThreadCipher();
  int len = 0;
  EVP_EncryptInit_ex2(ctx, AeadCipher(), key.data(), nonce.data(), nullptr);
  // A null output marks the input as associated data, which must go in before any plaintext.
  if (!ad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  if (!plain.empty()) EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain.size());
}

bool OpenNonce(const Key& key, const std::array<uint8_t, 12>& nonce, Bytes sealed, Bytes ad, MutBytes out) {
  // Exactly kTagSize bytes is valid input: an empty message is sealed as its tag alone.
  if (sealed.size() < kTagSize) return false;
  size_t n = sealed.size() - kTagSize;
  EVP_CIPHER_CTX* ctx = ThreadCipher();
  int len = 0;
  EVP_DecryptInit_ex2(ctx, AeadCipher(), key.data(), nonce.data(), nullptr);
  if (!ad.empty()) EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  // Plaintext reaches `out` before the tag is checked, so after a false return its contents must
  // not be used.
  if (n > 0) EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n));
  std::array<uint8_t, kTagSize> tag;
  // The ctrl call takes a non-const pointer, hence the copy of the tag.
  std::memcpy(tag.data(), sealed.data() + n, kTagSize);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data());
  return EVP_DecryptFinal_ex(ctx, out.data() + n, &len) > 0;
}

void Seal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, MutBytes out) {
  SealNonce(key, CounterNonce(counter), plain, ad, out);
}

bool Open(const Key& key, uint64_t counter, Bytes sealed, Bytes ad, MutBytes out) {
  return OpenNonce(key, CounterNonce(counter), sealed, ad, out);
}

// The state is four constants, eight key words and four nonce words. Each of the ten passes mixes
// the columns, then the diagonals, making twenty rounds. Words 0 to 3 and 12 to 15 are the result,
// without the addition of the starting state that a ChaCha20 block ends with.
Key HChaCha20(const Key& key, const std::array<uint8_t, 16>& nonce) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = Load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32(nonce.data() + 4 * i);
  for (int round = 0; round < 10; ++round) {
    QuarterRound(x, 0, 4, 8, 12), QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14), QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15), QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13), QuarterRound(x, 3, 4, 9, 14);
  }
  Key out;
  for (int i = 0; i < 4; ++i) Store32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) Store32(out.data() + 16 + 4 * i, x[12 + i]);
  Wipe(x, sizeof x);
  return out;
}

namespace {
// Nonce bytes 0 to 15 go into the subkey and bytes 16 to 23 become the end of the 12-byte nonce,
// behind four zero bytes.
void SplitXNonce(const Key& key, const std::array<uint8_t, 24>& nonce, Key* subkey, std::array<uint8_t, 12>* n12) {
  std::array<uint8_t, 16> head;
  std::memcpy(head.data(), nonce.data(), 16);
  *subkey = HChaCha20(key, head);
  n12->fill(0);
  std::memcpy(n12->data() + 4, nonce.data() + 16, 8);
}
}  // namespace

void XSeal(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes plain, Bytes ad, MutBytes out) {
  Key sub;
  std::array<uint8_t, 12> n12;
  SplitXNonce(key, nonce, &sub, &n12);
  SealNonce(sub, n12, plain, ad, out);
  Wipe(sub.data(), sub.size());
}

bool XOpen(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes sealed, Bytes ad, MutBytes out) {
  Key sub;
  std::array<uint8_t, 12> n12;
  SplitXNonce(key, nonce, &sub, &n12);
  bool ok = OpenNonce(sub, n12, sealed, ad, out);
  Wipe(sub.data(), sub.size());
  return ok;
}

// Parts are joined without separators or lengths, so {"ab", "c"} and {"a", "bc"} give the same
// digest.
Key Hash(std::initializer_list<Bytes> parts) {
  MdCtx& md = PerThread<MdCtx>();
  EVP_DigestInit_ex2(md.ctx, Blake2s(), nullptr);
  for (Bytes p : parts) EVP_DigestUpdate(md.ctx, p.data(), p.size());
  Key out;
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.ctx, out.data(), &len);
  return out;
}

Mac16 Mac(Bytes key, Bytes data) {
  MacCtx& mac = PerThread<MacCtx>();
  // The output size is an input to BLAKE2s itself, so a 16-byte MAC is not a 32-byte one cut
  // short.
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size), OSSL_PARAM_construct_end()};
  EVP_MAC_init(mac.ctx, key.data(), key.size(), params);
  EVP_MAC_update(mac.ctx, data.data(), data.size());
  Mac16 out{};
  size_t len = 0;
  EVP_MAC_final(mac.ctx, out.data(), &len, out.size());
  return out;
}

// BLAKE2s works on 64-byte blocks, so the 32-byte key covers half of each pad and the rest keeps
// its fill value. This differs from Mac, which uses the keyed mode of BLAKE2s.
Key Hmac(const Key& key, Bytes data) {
  std::array<uint8_t, 64> ipad, opad;
  ipad.fill(0x36);
  opad.fill(0x5c);
  for (size_t i = 0; i < key.size(); ++i) ipad[i] ^= key[i], opad[i] ^= key[i];
  Key inner = Hash({ipad, data});
  Key out = Hash({opad, inner});
  Wipe(ipad.data(), ipad.size());
  Wipe(opad.data(), opad.size());
  return out;
}

// Each output is an Hmac under prk of the previous output plus a number byte, so the second covers
// 33 bytes: t1 and then 2. out1 is required, the others may be null. Results are stored only after
// the last Hmac, so out1 may be the chaining key itself.
void Kdf(const Key& chaining_key, Bytes input, Key* out1, Key* out2, Key* out3) {
  Key prk = Hmac(chaining_key, input);
  uint8_t one = 1;
  Key t1 = Hmac(prk, Bytes(&one, 1));
  std::array<uint8_t, 33> buf;
  Key t2{}, t3{};
  if (out2 || out3) {
    std::memcpy(buf.data(), t1.data(), 32);
    buf[32] = 2;
    t2 = Hmac(prk, buf);
  }
  if (out3) {
    std::memcpy(buf.data(), t2.data(), 32);
    buf[32] = 3;
    t3 = Hmac(prk, buf);
  }
  *out1 = t1;
  if (out2) *out2 = t2;
  if (out3) *out3 = t3;
  Wipe(prk.data(), prk.size());
  Wipe(buf.data(), buf.size());
}

// The time taken does not depend on where the contents differ; only a difference in length returns
// early.
bool Equal(Bytes a, Bytes b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

std::string KeyToBase64(const Key& key) {
  // 32 bytes encode to 44 characters, and EVP_EncodeBlock adds a terminating zero.
  std::array<unsigned char, 45> out{};
  int n = EVP_EncodeBlock(out.data(), key.data(), static_cast<int>(key.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

std::optional<Key> KeyFromBase64(std::string_view text) {
  if (text.size() != 44 || text[43] != '=' || text[42] == '=') return std::nullopt;
  std::array<unsigned char, 33> out{};
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), 44);
  // EVP_DecodeBlock counts the padding as a zero byte, so a 32-byte key comes back as 33.
  if (n != 33) return std::nullopt;
  Key k;
  std::memcpy(k.data(), out.data(), 32);
  // The last character before '=' has two spare bits: endings "A=" and "B=" decode to the same
  // key. Encoding again accepts only the form with those bits zero.
  if (KeyToBase64(k) != text) return std::nullopt;
  return k;
}

}  // namespace corvex::wg
