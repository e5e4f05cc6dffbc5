// The primitives of the WireGuard protocol, on OpenSSL 3 EVP: X25519, ChaCha20-Poly1305 with the
// protocol's 64-bit counter nonce, XChaCha20-Poly1305 for cookie replies, BLAKE2s-256 hash, keyed
// BLAKE2s with 16-byte output (MAC), HMAC-BLAKE2s and the KDF built on it.
//
// Every function is safe to call from any thread; OpenSSL contexts are cached per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvex::wg {

using Key = std::array<uint8_t, 32>;  // X25519 keys, symmetric keys, hashes, chaining keys
using Mac16 = std::array<uint8_t, 16>;
using Bytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

inline constexpr size_t kTagSize = 16;

// Overwrites a secret before its memory is reused.
void Wipe(void* p, size_t n);

// Fills with bytes from the operating system's random source.
void RandomBytes(MutBytes out);

// A fresh, clamped X25519 private key.
Key GeneratePrivateKey();
// The public key of a private key.
Key PublicKey(const Key& private_key);
// X25519(private, public); nullopt when the result is all zero (a low-order public key).
std::optional<Key> SharedSecret(const Key& private_key, const Key& public_key);

// ChaCha20-Poly1305 (RFC 8439) with the nonce 0^32 || little-endian counter. `out` is plain.size() + 16.
void Seal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, MutBytes out);
// Inverse of Seal; `out` is sealed.size() - 16. False when authentication fails (out is then garbage).
bool Open(const Key& key, uint64_t counter, Bytes sealed, Bytes ad, MutBytes out);

// ChaCha20-Poly1305 with a raw 12-byte nonce (known-answer tests use this form).
void SealNonce(const Key& key, const std::array<uint8_t, 12>& nonce, Bytes plain, Bytes ad, MutBytes out);
bool OpenNonce(const Key& key, const std::array<uint8_t, 12>& nonce, Bytes sealed, Bytes ad, MutBytes out);

// HChaCha20 (draft-irtf-cfrg-xchacha, 2.2): derives a subkey from a key and a 16-byte nonce.
Key HChaCha20(const Key& key, const std::array<uint8_t, 16>& nonce);
// XChaCha20-Poly1305 with a 24-byte nonce.
void XSeal(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes plain, Bytes ad, MutBytes out);
bool XOpen(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes sealed, Bytes ad, MutBytes out);

// BLAKE2s-256 of the concatenation of the parts.
Key Hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte digest (the protocol's MAC). key is 16 or 32 bytes.
Mac16 Mac(Bytes key, Bytes data);
// HMAC with BLAKE2s-256.
Key Hmac(const Key& key, Bytes data);
// The protocol's KDF_n: returns n keys derived from the chaining key and the input.
void Kdf(const Key& chaining_key, Bytes input, Key* out1, Key* out2 = nullptr, Key* out3 = nullptr);

// Constant-time comparison.
bool Equal(Bytes a, Bytes b);

// Base64 text of a key and back; nullopt for anything that is not exactly 32 bytes of standard Base64.
std::string KeyToBase64(const Key& key);
std::optional<Key> KeyFromBase64(std::string_view text);

inline Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace corvex::wg
