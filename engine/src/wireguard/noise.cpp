/*
 * Carries out the cryptographic steps of the WireGuard handshake. Both sides mix the same values
 * in the same order into a running hash and a chaining key, and so reach the same session keys.
 * The initiator calls CreateInitiation, ConsumeResponse and DeriveKeys; the responder calls
 * OpenInitiation, AcceptInitiation, CreateResponse and DeriveKeys. The state in Handshake rejects
 * calls out of order, and Configure must have succeeded first. Message sizes are not checked here,
 * so callers must pass full-size buffers.
 */
#include "wireguard/noise.h"

#include <cstring>

namespace corvex::wg {
namespace {

// Both strings are hashed into every handshake, so changing one byte makes all peers incompatible.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// Computed on first use and then reused, as it is the same for all handshakes.
const Key& InitialChainingKey() {
  static const Key k = Hash({AsBytes(kConstruction)});
  return k;
}

const Key& InitialHash() {
  static const Key h = Hash({InitialChainingKey(), AsBytes(kIdentifier)});
  return h;
}

// The hash covers everything exchanged so far; the chaining key below gathers the secrets.
// Swapping or leaving out a single call makes the next Open on the other side fail.
void MixHash(Key& hash, Bytes data) { hash = Hash({hash, data}); }
void MixKey(Key& chaining_key, Bytes data) { Kdf(chaining_key, data, &chaining_key); }

Bytes Span(const uint8_t* p, size_t n) { return {p, n}; }

// Message field offsets.
constexpr size_t kInitSender = 4, kInitEphemeral = 8, kInitStatic = 40, kInitTimestamp = 88;
// The last field is 16 bytes at 44, so it ends at 60, where mac1 of a 92-byte response begins.
constexpr size_t kRespSender = 4, kRespReceiver = 8, kRespEphemeral = 12, kRespEmpty = 44;

}  // namespace

// Computes the secret between the two static keys once, which saves a curve operation in each
// handshake. If that fails, CreateInitiation and AcceptInitiation refuse this peer.
bool Handshake::Configure(const Identity& self, const Key& remote_static_key, const Key& psk) {
  remote_static = remote_static_key;
  preshared_key = psk;
  auto ss = SharedSecret(self.private_key, remote_static_key);
  static_static_valid = ss.has_value();
  if (ss) precomputed_static_static = *ss;
  return static_static_valid;
}

// Wipes what belongs to one handshake. The peer's keys, the last timestamp and the time of the
// last initiation stay, so replay and rate checks hold across handshakes.
void Handshake::Clear() {
  Wipe(hash.data(), hash.size());
  Wipe(chaining_key.data(), chaining_key.size());
  Wipe(local_ephemeral.data(), local_ephemeral.size());
  Wipe(remote_ephemeral.data(), remote_ephemeral.size());
  local_index = remote_index = 0;
  state = HandshakeState::kZeroed;
}

Timestamp MakeTimestamp(std::chrono::nanoseconds since_unix_epoch) {
  int64_t ns = since_unix_epoch.count();
  uint64_t secs = 0x400000000000000aULL + static_cast<uint64_t>(ns / 1000000000);
  // Clears the low 24 bits, so the time moves in steps of about 16.8 ms: 20000000 becomes
  // 16777216. Two initiations within one step carry equal timestamps, and the receiver refuses the
  // second.
  uint32_t nanos = static_cast<uint32_t>(ns % 1000000000) & ~uint32_t(0xffffff);
  Timestamp t;
  // Big endian, so that the memcmp in AcceptInitiation orders timestamps by time.
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return t;
}

bool CreateInitiation(const Identity& self, Handshake& hs, uint32_t local_index, const Timestamp& now_ts,
                      uint8_t* out) {
  if (!hs.static_static_valid) return false;
  hs.hash = InitialHash();
  hs.chaining_key = InitialChainingKey();
  hs.local_ephemeral = GeneratePrivateKey();
  // The responder's public key is mixed in without being sent; OpenInitiation mixes in its own, so
  // an initiation meant for another device fails to open.
  MixHash(hs.hash, hs.remote_static);
  StoreType(out, kInitiation);
  StoreLe32(out + kInitSender, local_index);
  Key eph_pub = PublicKey(hs.local_ephemeral);
  std::memcpy(out + kInitEphemeral, eph_pub.data(), 32);
  MixKey(hs.chaining_key, eph_pub);
  MixHash(hs.hash, eph_pub);
  auto es = SharedSecret(hs.local_ephemeral, hs.remote_static);
  if (!es) return false;
  Key key;
  Kdf(hs.chaining_key, *es, &hs.chaining_key, &key);
  // The running hash is the associated data, which ties this field to all that came before it.
  // Nonce 0 is not reused with a key, because each Seal gets a fresh one from Kdf. The 48 bytes
  // are the 32-byte key and a 16-byte tag.
  Seal(key, 0, self.public_key, hs.hash, MutBytes(out + kInitStatic, 48));
  MixHash(hs.hash, Span(out + kInitStatic, 48));
  Kdf(hs.chaining_key, hs.precomputed_static_static, &hs.chaining_key, &key);
  Seal(key, 0, now_ts, hs.hash, MutBytes(out + kInitTimestamp, 28));
  MixHash(hs.hash, Span(out + kInitTimestamp, 28));
  Wipe(key.data(), key.size());
  // Set only once the message is complete, so a failure above does not leave the state claiming
  // that an initiation is in flight.
  hs.local_index = local_index;
  hs.state = HandshakeState::kInitiationCreated;
  return true;
}

// Decrypts just enough to learn who is calling. The peer is not known yet, so the results go to
// out and no Handshake is touched.
bool OpenInitiation(const Identity& self, const uint8_t* msg, OpenedInitiation* out) {
  out->hash = InitialHash();
  MixHash(out->hash, self.public_key);
  std::memcpy(out->remote_ephemeral.data(), msg + kInitEphemeral, 32);
  MixHash(out->hash, out->remote_ephemeral);
  out->chaining_key = InitialChainingKey();
  MixKey(out->chaining_key, out->remote_ephemeral);
  auto es = SharedSecret(self.private_key, out->remote_ephemeral);
  if (!es) return false;
  Key key;
  Kdf(out->chaining_key, *es, &out->chaining_key, &key);
  bool ok = Open(key, 0, Span(msg + kInitStatic, 48), out->hash, out->remote_static);
  Wipe(key.data(), key.size());
  if (!ok) return false;
  MixHash(out->hash, Span(msg + kInitStatic, 48));
  out->sender = LoadLe32(msg + kInitSender);
  return true;
}

bool AcceptInitiation(Handshake& hs, const OpenedInitiation& opened, const uint8_t* msg, TimePoint now) {
  if (!hs.static_static_valid) return false;
  // Works on copies, so a forged or replayed message cannot disturb a handshake already under way.
  Key chaining_key = opened.chaining_key, hash = opened.hash, key;
  Kdf(chaining_key, hs.precomputed_static_static, &chaining_key, &key);
  Timestamp ts;
  bool ok = Open(key, 0, Span(msg + kInitTimestamp, 28), hash, ts);
  Wipe(key.data(), key.size());
  if (!ok) return false;
  MixHash(hash, Span(msg + kInitTimestamp, 28));
  // Replays carry an old timestamp; floods arrive faster than any honest initiator sends.
  if (std::memcmp(ts.data(), hs.last_timestamp.data(), ts.size()) <= 0) return false;
  // Exactly 20 ms apart is still refused. Refused messages do not update the time, so they cannot
  // hold off a later valid one.
  if (now - hs.last_initiation_consumed <= kHandshakeInitiationRate) return false;
  hs.hash = hash;
  hs.chaining_key = chaining_key;
  hs.remote_ephemeral = opened.remote_ephemeral;
  hs.remote_index = opened.sender;
  hs.last_timestamp = ts;
  hs.last_initiation_consumed = now;
  hs.state = HandshakeState::kInitiationConsumed;
  return true;
}

// Mixes directly into hs, so after a failure past the state check the caller has to clear it, as
// OnInitiation does.
bool CreateResponse(Handshake& hs, uint32_t local_index, uint8_t* out) {
  if (hs.state != HandshakeState::kInitiationConsumed) return false;
  StoreType(out, kResponse);
  StoreLe32(out + kRespSender, local_index);
  StoreLe32(out + kRespReceiver, hs.remote_index);
  hs.local_ephemeral = GeneratePrivateKey();
  Key eph_pub = PublicKey(hs.local_ephemeral);
  std::memcpy(out + kRespEphemeral, eph_pub.data(), 32);
  MixHash(hs.hash, eph_pub);
  MixKey(hs.chaining_key, eph_pub);
  auto ee = SharedSecret(hs.local_ephemeral, hs.remote_ephemeral);
  auto se = SharedSecret(hs.local_ephemeral, hs.remote_static);
  if (!ee || !se) return false;
  MixKey(hs.chaining_key, *ee);
  MixKey(hs.chaining_key, *se);
  Key tau, key;
  // The preshared key is always mixed in, even when all zero, so a peer that has a different one
  // fails at the tag below.
  Kdf(hs.chaining_key, hs.preshared_key, &hs.chaining_key, &tau, &key);
  MixHash(hs.hash, tau);
  // Seals nothing: the 16-byte tag alone proves that the responder derived the same keys.
  Seal(key, 0, Bytes(), hs.hash, MutBytes(out + kRespEmpty, 16));
  MixHash(hs.hash, Span(out + kRespEmpty, 16));
  Wipe(key.data(), key.size());
  Wipe(tau.data(), tau.size());
  hs.local_index = local_index;
  hs.state = HandshakeState::kResponseCreated;
  return true;
}

bool ConsumeResponse(const Identity& self, Handshake& hs, const uint8_t* msg) {
  if (hs.state != HandshakeState::kInitiationCreated) return false;
  // Local copies again: hs changes only after the tag verifies, so a bad response does not end the
  // attempt.
  Key hash = hs.hash, chaining_key = hs.chaining_key, eph;
  std::memcpy(eph.data(), msg + kRespEphemeral, 32);
  MixHash(hash, eph);
  MixKey(chaining_key, eph);
  auto ee = SharedSecret(hs.local_ephemeral, eph);
  // Equals the responder's secret from its ephemeral key and our static key, reached from the
  // other side.
  auto se = SharedSecret(self.private_key, eph);
  if (!ee || !se) return false;
  MixKey(chaining_key, *ee);
  MixKey(chaining_key, *se);
  Key tau, key;
  Kdf(chaining_key, hs.preshared_key, &chaining_key, &tau, &key);
  MixHash(hash, tau);
  // C++ has no zero-length arrays, so one unused byte gives the empty output an address.
  uint8_t empty[1];
  bool ok = Open(key, 0, Span(msg + kRespEmpty, 16), hash, MutBytes(empty, 0));
  Wipe(key.data(), key.size());
  if (!ok) return false;
  MixHash(hash, Span(msg + kRespEmpty, 16));
  hs.hash = hash;
  hs.chaining_key = chaining_key;
  hs.remote_index = LoadLe32(msg + kRespSender);
  hs.state = HandshakeState::kResponseConsumed;
  return true;
}

bool DeriveKeys(Handshake& hs, bool initiator, SessionKeys* out) {
  HandshakeState want = initiator ? HandshakeState::kResponseConsumed : HandshakeState::kResponseCreated;
  if (hs.state != want) return false;
  if (initiator) {
    // The first output is the initiator's sending key and so the responder's receiving key, hence
    // the swap in the other branch.
    Kdf(hs.chaining_key, Bytes(), &out->send, &out->receive);
  } else {
    Kdf(hs.chaining_key, Bytes(), &out->receive, &out->send);
  }
  out->local_index = hs.local_index;
  out->remote_index = hs.remote_index;
  // Comes after the indices are copied, because Clear zeroes them. It also resets the state, so
  // one handshake yields keys only once.
  hs.Clear();
  return true;
}

}  // namespace corvex::wg
