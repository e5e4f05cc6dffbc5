// The Noise IKpsk2 handshake of WireGuard (whitepaper section 5.4) as pure functions over one peer's
// handshake state. Callers hold the lock that guards that state; nothing here touches the network.
//
// Initiator: CreateInitiation -> (send) -> ConsumeResponse -> DeriveKeys(initiator).
// Responder: OpenInitiation -> (find peer by static key) -> AcceptInitiation -> CreateResponse ->
//            DeriveKeys(responder).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "wireguard/crypto.h"
#include "wireguard/messages.h"

namespace corvex::wg {

using TimePoint = std::chrono::nanoseconds;  // monotonic time since an arbitrary origin
using Timestamp = std::array<uint8_t, 12>;   // TAI64N

// Our own key pair.
struct Identity {
  Key private_key{};
  Key public_key{};
};

enum class HandshakeState { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };

struct Handshake {
  HandshakeState state = HandshakeState::kZeroed;
  Key hash{};
  Key chaining_key{};
  Key local_ephemeral{};  // private
  Key remote_ephemeral{};
  Key remote_static{};
  Key preshared_key{};              // all zero when none was configured
  Key precomputed_static_static{};  // DH(our static, their static), fixed for the peer's life
  bool static_static_valid = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  Timestamp last_timestamp{};  // newest initiation timestamp accepted from this peer
  TimePoint last_initiation_consumed{-std::chrono::hours(1)};

  // Sets the peer's keys; false when their public key gives an all-zero shared secret.
  bool Configure(const Identity& self, const Key& remote_static_key, const Key& psk);
  // Forgets every ephemeral and chaining secret.
  void Clear();
};

// Session keys produced by a completed handshake.
struct SessionKeys {
  Key send{};
  Key receive{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
};

// Wall-clock time as TAI64N, coarsened to 2^24 ns as wireguard-go does so it leaks less.
Timestamp MakeTimestamp(std::chrono::nanoseconds since_unix_epoch);

// Writes an initiation (without MACs) into out[0, kInitiationSize). False when the peer is unusable.
bool CreateInitiation(const Identity& self, Handshake& hs, uint32_t local_index, const Timestamp& now_ts, uint8_t* out);

// First half of consuming an initiation: everything before the peer is known.
struct OpenedInitiation {
  Key hash{};
  Key chaining_key{};
  Key remote_ephemeral{};
  Key remote_static{};
  uint32_t sender = 0;
};
bool OpenInitiation(const Identity& self, const uint8_t* msg, OpenedInitiation* out);
// Second half: checks the timestamp against replays and floods and stores the state.
bool AcceptInitiation(Handshake& hs, const OpenedInitiation& opened, const uint8_t* msg, TimePoint now);

// Writes a response (without MACs) into out[0, kResponseSize). Requires kInitiationConsumed.
bool CreateResponse(Handshake& hs, uint32_t local_index, uint8_t* out);
// Consumes a response addressed to hs (found by its receiver index). Requires kInitiationCreated.
bool ConsumeResponse(const Identity& self, Handshake& hs, const uint8_t* msg);

// Derives the transport keys from a completed handshake and clears it.
bool DeriveKeys(Handshake& hs, bool initiator, SessionKeys* out);

}  // namespace corvex::wg
