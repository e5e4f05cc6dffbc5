// The per-peer and per-session state of Device, shared by its send and receive halves.
#pragma once

#include "wireguard/device.h"

namespace corvex::wg {

// More handshake messages than this in one second puts the device under load: mac2 becomes mandatory.
inline constexpr int kLoadThreshold = 64;

struct Device::Keypair {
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

}  // namespace corvex::wg
