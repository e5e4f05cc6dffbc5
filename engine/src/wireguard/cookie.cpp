/*
 * Computes and checks the two MACs that end a handshake message, and seals and opens cookie
 * replies. Both classes derive the same key pair from one public key, so a mac1 written by AddMacs
 * passes CheckMac1 on the other side. Cookies are recomputed from the source and a rotating
 * secret, so the checker stores nothing per source.
 */
#include "wireguard/cookie.h"

#include <cstring>

#include "wireguard/messages.h"

namespace corvex::wg {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// The 24-byte nonce fills 8 to 31; the sealed cookie that follows is 16 bytes plus a 16-byte tag.
constexpr size_t kReplyReceiver = 4, kReplyNonce = 8, kReplyCookie = 32;

}  // namespace

void CookieChecker::Init(const Key& our_public_key) {
  mac1_key_ = Hash({AsBytes(kLabelMac1), our_public_key});
  cookie_key_ = Hash({AsBytes(kLabelCookie), our_public_key});
}

bool CookieChecker::CheckMac1(const uint8_t* msg, size_t size) const {
  Mac16 mac = Mac(mac1_key_, Bytes(msg, Mac1Offset(size)));
  return Equal(mac, Bytes(msg + Mac1Offset(size), 16));
}

Mac16 CookieChecker::CookieFor(Bytes source, TimePoint now) {
  // secret_set_ starts an hour in the past, so the first call draws a secret. Each new secret
  // invalidates the cookies made with the old one.
  if (now - secret_set_ > kCookieRefreshTime) {
    RandomBytes(secret_);
    secret_set_ = now;
  }
  return Mac(secret_, source);
}

bool CookieChecker::CheckMac2(const uint8_t* msg, size_t size, Bytes source, TimePoint now) {
  Mac16 cookie = CookieFor(source, now);
  Mac16 mac = Mac(cookie, Bytes(msg, Mac2Offset(size)));
  return Equal(mac, Bytes(msg + Mac2Offset(size), 16));
}

void CookieChecker::CreateReply(const uint8_t* msg, size_t size, uint32_t receiver, Bytes source, TimePoint now,
                                uint8_t* out) {
  Mac16 cookie = CookieFor(source, now);
  StoreType(out, kCookieReply);
  StoreLe32(out + kReplyReceiver, receiver);
  std::array<uint8_t, 24> nonce;
  RandomBytes(nonce);
  std::memcpy(out + kReplyNonce, nonce.data(), nonce.size());
  // The message's mac1 is the associated data, which ties the reply to that one message.
  XSeal(cookie_key_, nonce, cookie, Bytes(msg + Mac1Offset(size), 16), MutBytes(out + kReplyCookie, 32));
}

void CookieGenerator::Init(const Key& peer_public_key) {
  mac1_key_ = Hash({AsBytes(kLabelMac1), peer_public_key});
  cookie_key_ = Hash({AsBytes(kLabelCookie), peer_public_key});
}

void CookieGenerator::AddMacs(uint8_t* msg, size_t size, TimePoint now) {
  last_mac1_ = Mac(mac1_key_, Bytes(msg, Mac1Offset(size)));
  have_last_mac1_ = true;
  std::memcpy(msg + Mac1Offset(size), last_mac1_.data(), 16);
  Mac16 mac2{};
  // mac2 also covers mac1, so mac1 must already be in place. Without a fresh cookie mac2 stays
  // zero.
  if (have_cookie_ && now - cookie_set_ < kCookieRefreshTime) mac2 = Mac(cookie_, Bytes(msg, Mac2Offset(size)));
  std::memcpy(msg + Mac2Offset(size), mac2.data(), 16);
}

bool CookieGenerator::ConsumeReply(const uint8_t* reply, TimePoint now) {
  if (!have_last_mac1_) return false;
  std::array<uint8_t, 24> nonce;
  std::memcpy(nonce.data(), reply + kReplyNonce, nonce.size());
  Mac16 cookie;
  // Opens into a local, so a forged reply leaves the stored cookie untouched.
  if (!XOpen(cookie_key_, nonce, Bytes(reply + kReplyCookie, 32), last_mac1_, cookie)) return false;
  cookie_ = cookie;
  cookie_set_ = now;
  have_cookie_ = true;
  // One sent message can accept only one reply; AddMacs sets the flag again.
  have_last_mac1_ = false;
  return true;
}

}  // namespace corvex::wg
