// MAC1/MAC2 and cookie replies (whitepaper section 5.4.4 and 5.4.7).
//
// CookieChecker guards our side: every handshake message must carry a valid mac1 (keyed by our public
// key); under load a message must also carry a mac2 made with a cookie we handed to its source address,
// otherwise it gets a cookie reply instead of an answer. CookieGenerator stamps the messages we send to
// one peer and keeps the cookie that peer handed us.
#pragma once

#include <array>
#include <cstdint>

#include "wireguard/crypto.h"
#include "wireguard/noise.h"

namespace corvex::wg {

class CookieChecker {
 public:
  void Init(const Key& our_public_key);
  // True when msg (a whole handshake message of `size` bytes) carries the right mac1.
  bool CheckMac1(const uint8_t* msg, size_t size) const;
  // True when msg carries a mac2 made with the cookie of `source` (address and port bytes).
  bool CheckMac2(const uint8_t* msg, size_t size, Bytes source, TimePoint now);
  // Writes a cookie reply for msg into out[0, kCookieReplySize).
  void CreateReply(const uint8_t* msg, size_t size, uint32_t receiver, Bytes source, TimePoint now, uint8_t* out);

 private:
  Mac16 CookieFor(Bytes source, TimePoint now);

  Key mac1_key_{};
  Key cookie_key_{};
  Key secret_{};
  TimePoint secret_set_{-std::chrono::hours(1)};
};

class CookieGenerator {
 public:
  void Init(const Key& peer_public_key);
  // Fills mac1 and (with a fresh cookie) mac2 of a handshake message we are about to send.
  void AddMacs(uint8_t* msg, size_t size, TimePoint now);
  // Takes the cookie out of a reply to our last message. False when it does not authenticate.
  bool ConsumeReply(const uint8_t* reply, TimePoint now);

 private:
  Key mac1_key_{};
  Key cookie_key_{};
  Mac16 cookie_{};
  TimePoint cookie_set_{-std::chrono::hours(1)};
  bool have_cookie_ = false;
  Mac16 last_mac1_{};
  bool have_last_mac1_ = false;
};

}  // namespace corvex::wg
