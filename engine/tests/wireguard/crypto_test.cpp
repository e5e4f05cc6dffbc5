/*
 * Checks the WireGuard primitives in two ways: fixed inputs are compared with known results, and
 * random keys are used for round trips. Altered ciphertext, associated data or counters must make
 * opening fail, and malformed keys must be refused. The hex helpers turn readable test values into
 * bytes and back.
 */
#include "wireguard/crypto.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvex::wg {
namespace {

// Reads two digits per byte and ignores an unpaired last one, so "abc" gives only 0xab.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

template <typename T>
std::string ToHex(const T& bytes) {
  std::string s;
  for (uint8_t b : bytes) s += fmt::format("{:02x}", b);
  return s;
}

// The copy is not limited by the size of Key, so the text must be exactly 64 digits for its 32
// bytes.
Key KeyHex(std::string_view h) {
  Key k;
  auto v = Hex(h);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

TEST(Crypto, X25519MatchesRfc7748) {
  Key alice = KeyHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = KeyHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(ToHex(PublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(PublicKey(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must arrive at
  // the same secret.
  EXPECT_EQ(ToHex(*SharedSecret(alice, PublicKey(bob))), shared);
  EXPECT_EQ(ToHex(*SharedSecret(bob, PublicKey(alice))), shared);
}

TEST(Crypto, X25519RefusesLowOrderPoint) {
  Key zero{};
  // A low-order point gives the same result whatever the private key is, so the optional comes
  // back empty and callers must check it before use.
  EXPECT_FALSE(SharedSecret(GeneratePrivateKey(), zero).has_value());
}

TEST(Crypto, ChaCha20Poly1305MatchesRfc8439) {
  Key key = KeyHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::array<uint8_t, 12> nonce;
  auto n = Hex("070000004041424344454647");
  std::copy(n.begin(), n.end(), nonce.begin());
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  // The tag follows the ciphertext, so the output needs kTagSize bytes more than the plaintext.
  std::vector<uint8_t> out(plain.size() + kTagSize);
  SealNonce(key, nonce, AsBytes(plain), ad, out);
  EXPECT_EQ(
      ToHex(out),
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e0"
      "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d2"
      "6586cec64b61161ae10b594f09e26a7e902ecbd0600691");
  std::vector<uint8_t> back(plain.size());
  ASSERT_TRUE(OpenNonce(key, nonce, out, ad, back));
  EXPECT_EQ(std::string(back.begin(), back.end()), plain);
  // One flipped ciphertext bit is enough to invalidate the tag.
  out[5] ^= 1;
  EXPECT_FALSE(OpenNonce(key, nonce, out, ad, back));
}

TEST(Crypto, CounterNonceSealsInPlaceAndRejectsOtherCounter) {
  Key key = GeneratePrivateKey();
  std::vector<uint8_t> buf(64 + kTagSize, 0x5a);
  // Input and output overlap here: the first 64 bytes are encrypted where they lie and the tag
  // fills the rest of the buffer.
  Seal(key, 7, Bytes(buf.data(), 64), Bytes(), buf);
  // The attempt with the wrong counter works on a copy, so whatever it writes cannot disturb the
  // buffer opened next.
  std::vector<uint8_t> copy = buf;
  EXPECT_FALSE(Open(key, 8, copy, Bytes(), MutBytes(copy.data(), 64)));
  ASSERT_TRUE(Open(key, 7, buf, Bytes(), MutBytes(buf.data(), 64)));
  EXPECT_EQ(buf[0], 0x5a);
  EXPECT_EQ(buf[63], 0x5a);
}

TEST(Crypto, HChaCha20MatchesXChaChaDraft) {
  Key key = KeyHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::array<uint8_t, 16> nonce;
  auto n = Hex("000000090000004a0000000031415927");
  std::copy(n.begin(), n.end(), nonce.begin());
  EXPECT_EQ(ToHex(HChaCha20(key, nonce)), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(Crypto, XChaChaRoundTripsAndAuthenticatesAd) {
  Key key = GeneratePrivateKey();
  std::array<uint8_t, 24> nonce{};
  RandomBytes(nonce);
  std::array<uint8_t, 16> cookie{1, 2, 3}, ad{9};
  // 16 bytes of cookie plus a 16-byte tag.
  std::array<uint8_t, 32> sealed;
  XSeal(key, nonce, cookie, ad, sealed);
  std::array<uint8_t, 16> back;
  ASSERT_TRUE(XOpen(key, nonce, sealed, ad, back));
  EXPECT_EQ(back, cookie);
  ad[0] = 8;
  EXPECT_FALSE(XOpen(key, nonce, sealed, ad, back));
}

// Reference values from Python's hashlib/hmac (BLAKE2s with digest_size=16 and key; HMAC over BLAKE2s).
TEST(Crypto, Blake2sHashMacAndHmac) {
  EXPECT_EQ(ToHex(Hash({AsBytes("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Pieces are hashed as one continuous message, so where the input is split does not matter.
  EXPECT_EQ(ToHex(Hash({AsBytes("a"), AsBytes("bc")})), ToHex(Hash({AsBytes("abc")})));
  Key key = KeyHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(ToHex(Mac(key, AsBytes("hello wireguard"))), "d7ced850c9c0917a705fad04539c3a01");
  EXPECT_EQ(ToHex(Hmac(key, AsBytes("hello wireguard"))),
            "c030854166ba79dbc4432ec45565144a37b3729a58feda7e75a70add8d0fd74a");
}

TEST(Crypto, KdfOutputsChainFromOneAnother) {
  Key ck = KeyHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Key a, b, c, a1;
  Kdf(ck, AsBytes("in"), &a, &b, &c);
  // Asking for fewer outputs must not change the first one.
  Kdf(ck, AsBytes("in"), &a1);
  EXPECT_EQ(a, a1);
  // Recomputes the chain by hand: the input is keyed with ck to get prk, the first output is the
  // HMAC of the byte 1, and the second is the HMAC of the first output followed by the byte 2,
  // hence 32 + 1 = 33 bytes.
  Key prk = Hmac(ck, AsBytes("in"));
  uint8_t one = 1;
  EXPECT_EQ(a, Hmac(prk, Bytes(&one, 1)));
  std::array<uint8_t, 33> t;
  std::copy(a.begin(), a.end(), t.begin());
  t[32] = 2;
  EXPECT_EQ(b, Hmac(prk, t));
  EXPECT_NE(b, c);
}

TEST(Crypto, Base64KeysRoundTripAndRejectMalformed) {
  Key k = GeneratePrivateKey();
  std::string text = KeyToBase64(k);
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(KeyFromBase64(text), k);
  // Covers an empty text, wrong lengths of 43 and 45, a foreign character and bare padding. The
  // last case has the right length and alphabet, but 32 bytes use only the upper four bits of the
  // 43rd character; 'B' is 000001, so its unused low bits are not zero and the encoding is not
  // canonical.
  for (std::string bad : {std::string(""), text.substr(0, 43), text + "=", std::string(43, 'A') + "!",
                          std::string(44, '='), std::string("AAAA") + text.substr(4, 38) + "B="}) {
    EXPECT_FALSE(KeyFromBase64(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace corvex::wg
