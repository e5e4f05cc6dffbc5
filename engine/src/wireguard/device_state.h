// The per-peer and per-session state of Device, shared by its send and receive halves.
#pragma once

#include "wireguard/device.h"

namespace corvex::wg {

// More handshake messages than this in one second puts the device under load: mac2 becomes mandatory.
inline constexpr int kLoadThreshold = 64;

struct Device::Keypair {
  uint64_t id = 0;  // unique in the device: tells a keypair from a later one at the same address
  SessionKeys keys;
  bool initiator = false;
  TimePoint created{};
  uint64_t send_counter = 0;
  ReplayFilter replay;
};

struct Device::Peer {
  int index = 0;
  PeerConfig config;
  Handshake hs;
  CookieGenerator cookies;
  std::optional<UdpEndpoint> endpoint;
  std::unique_ptr<Keypair> previous, current, next;
  std::deque<std::vector<uint8_t>> staged;
  // Timers (wireguard-go's timers.go): each is a deadline or disarmed.
  std::optional<TimePoint> retransmit_handshake, send_keepalive, new_handshake, zero_key_material, persistent_keepalive;
  bool need_another_keepalive = false;
  int handshake_attempts = 0;
  TimePoint last_sent_handshake{-std::chrono::hours(1)};
  bool sent_last_minute_handshake = false;
  PeerStats stats;
};

// A transport message whose counter and key were taken under the lock; it is sealed outside it.
struct Device::Outgoing {
  Key key;
  uint32_t remote_index = 0;
  uint64_t counter = 0;
  UdpEndpoint to;
  Bytes packet;
  size_t padded = 0;
  uint8_t* out = nullptr;  // kTransportHeaderSize + padded + kTagSize bytes
};

// A received transport message between its admission (under the lock), its opening (outside) and its
// check against the replay window and the allowed ips (under the lock again).
struct Device::Opening {
  enum State { kPending, kOpened, kBadAuth, kValid, kDone };
  Incoming* in = nullptr;
  Key key;
  uint32_t local_index = 0;
  uint64_t keypair_id = 0, counter = 0;
  State state = kPending;
  size_t length = 0;  // of the IP packet to deliver
};

}  // namespace corvex::wg
