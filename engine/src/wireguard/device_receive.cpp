// Receive pipeline and timers of Device (see device.h for the overview and locking).
#include <cstring>
#include <vector>

#include "wireguard/crypto_pool.h"
#include "wireguard/device.h"
#include "wireguard/device_state.h"

namespace corvex::wg {
namespace {

// Builds the bytes a cookie is bound to: the address, then the port with its low byte first. IPv4
// gives 6 bytes and IPv6 gives 18; port 51820 (0xCA6C) is stored as 6C CA. CheckMac2 and
// CreateReply must get the same form, or a returned cookie would not match.
std::array<uint8_t, 18> SourceOf(const UdpEndpoint& from, size_t* len) {
  std::array<uint8_t, 18> out{};
  auto addr = from.address();
  size_t n = 0;
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    std::memcpy(out.data(), b.data(), n = b.size());
  } else {
    auto b = addr.to_v6().to_bytes();
    std::memcpy(out.data(), b.data(), n = b.size());
  }
  out[n] = static_cast<uint8_t>(from.port());
  out[n + 1] = static_cast<uint8_t>(from.port() >> 8);
  *len = n + 2;
  return out;
}

// IP header fields are big endian, unlike the WireGuard messages that LoadLe32 reads.
uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Datagrams up to this size are opened ahead of the rest of their batch (a game's datagram of 512 bytes
// with its IP, UDP and WireGuard overhead and padding).
constexpr size_t kSmallDatagram = 640;
constexpr size_t kSmallUdpPayload = 512;

// A UDP datagram that goes ahead of bulk: delivering it early reorders nothing a TCP flow would see.
bool SmallUdp(Bytes packet) {
  if ((packet[0] >> 4) == 4) {
    size_t header = (packet[0] & 0x0f) * 4u;
    return packet[9] == 17 && packet.size() >= header + 8 && packet.size() - header - 8 <= kSmallUdpPayload;
  }
  return packet.size() >= 48 && packet[6] == 17 && packet.size() - 48 <= kSmallUdpPayload;
}

}  // namespace

void Device::ReceiveDatagram(MutBytes d, const UdpEndpoint& from) {
  Incoming in{d, from};
  ReceiveBatch(std::span<Incoming>(&in, 1));
}

void Device::ReceiveBatch(std::span<Incoming> batch) {
  // Per thread, so that several receiving threads share nothing but the lock.
  thread_local std::vector<Opening> jobs;
  thread_local std::vector<Opening*> order, small;
  jobs.clear();
  {
    std::lock_guard lock(mu_);
    for (Incoming& in : batch) {
      if (!Admit(in, &jobs.emplace_back())) jobs.pop_back();
    }
  }
  if (jobs.empty()) return;
  order.clear();
  small.clear();
  for (Opening& job : jobs) {
    order.push_back(&job);
    if (job.in->datagram.size() <= kSmallDatagram) small.push_back(&job);
  }
  // Small datagrams first: a game's datagram does not wait for the bulk of its batch to be opened.
  if (!small.empty() && small.size() < order.size()) Finish(small, true);
  Finish(order, false);
}

bool Device::Admit(Incoming& in, Opening* job) {
  uint8_t* d = in.datagram.data();
  size_t size = in.datagram.size();
  uint32_t type = size >= 4 ? LoadLe32(d) : 0;
  if (type == kInitiation && size == kInitiationSize) {
    OnInitiation(d, size, in.from);
  } else if (type == kResponse && size == kResponseSize) {
    OnResponse(d, size, in.from);
  } else if (type == kCookieReply && size == kCookieReplySize) {
    OnCookieReply(d);
  } else if (type == kTransport && size >= kTransportMinSize) {
    auto it = indices_.find(LoadLe32(d + 4));
    if (it == indices_.end() || it->second.keypair == nullptr) {
      drops_.unknown_index++;
      return false;
    }
    Keypair& kp = *it->second.keypair;
    uint64_t counter = LoadLe64(d + 8);
    if (clock_.Now() - kp.created >= kRejectAfterTime || counter >= kRejectAfterMessages) {
      drops_.expired++;
      return false;
    }
    job->in = &in;
    job->key = kp.keys.receive;
    job->local_index = it->first;
    job->keypair_id = kp.id;
    job->counter = counter;
    job->state = Opening::kPending;
    return true;
  } else {
    drops_.bad_size++;
  }
  return false;
}

void Device::Finish(std::span<Opening*> jobs, bool small_udp_only) {
  thread_local std::vector<Opening*> pending;
  pending.clear();
  for (Opening* job : jobs) {
    if (job->state == Opening::kPending) pending.push_back(job);
  }
  // Helpers see their own thread_local objects, so they get the caller's list itself.
  ForEach(pending.size(), [list = pending.data()](size_t i) {
    Opening& job = *list[i];
    size_t plain = job.in->datagram.size() - kTransportMinSize;
    uint8_t* body = job.in->datagram.data() + kTransportHeaderSize;
    bool ok = Open(job.key, job.counter, Bytes(body, plain + kTagSize), Bytes(), MutBytes(body, plain));
    Wipe(job.key.data(), job.key.size());
    job.state = ok ? Opening::kOpened : Opening::kBadAuth;
  });
  {
    std::lock_guard lock(mu_);
    for (Opening* job : jobs) {
      if (job->state == Opening::kBadAuth) {
        drops_.bad_auth++;
        job->state = Opening::kDone;
      } else if (job->state == Opening::kOpened) {
        job->state = AfterOpen(*job) ? Opening::kValid : Opening::kDone;
      }
    }
  }
  for (Opening* job : jobs) {
    if (job->state != Opening::kValid) continue;
    MutBytes packet(job->in->datagram.data() + kTransportHeaderSize, job->length);
    if (small_udp_only && !SmallUdp(packet)) continue;
    job->state = Opening::kDone;
    sink_.Deliver(packet);
  }
}

// Counts calls in a window that restarts at the first call a second or more after the last start.
// With a threshold of 64, the 65th call in a window is the first to return true. Each call adds
// one, so call it once per handshake message.
bool Device::UnderLoad() {
  TimePoint now = clock_.Now();
  if (now - load_window_start_ >= std::chrono::seconds(1)) {
    load_window_start_ = now;
    load_count_ = 0;
  }
  return ++load_count_ > kLoadThreshold;
}

// Returns true only if the message may go on to the costly key exchange. mac1 is tested before
// UnderLoad, so messages with a bad mac1 do not count towards the load. When a cookie reply goes
// out the result is still false: the peer has to send again with a valid mac2.
bool Device::CheckHandshakeMacs(uint8_t* msg, size_t size, const UdpEndpoint& from, uint32_t sender) {
  if (!checker_.CheckMac1(msg, size)) {
    drops_.bad_mac++;
    return false;
  }
  if (!UnderLoad()) return true;
  size_t n = 0;
  auto source = SourceOf(from, &n);
  if (checker_.CheckMac2(msg, size, Bytes(source.data(), n), clock_.Now())) return true;
  std::array<uint8_t, kCookieReplySize> reply;
  // The reply carries the sender's own index, by which OnCookieReply on the other side finds its
  // peer.
  checker_.CreateReply(msg, size, sender, Bytes(source.data(), n), clock_.Now(), reply.data());
  transport_.Send(from, reply);
  drops_.cookie_replies_sent++;
  return false;
}

void Device::OnInitiation(uint8_t* msg, size_t size, const UdpEndpoint& from) {
  if (!CheckHandshakeMacs(msg, size, from, LoadLe32(msg + 4))) return;
  OpenedInitiation opened;
  if (!OpenInitiation(identity_, msg, &opened)) {
    drops_.bad_handshake++;
    return;
  }
  Peer* found = nullptr;
  for (auto& p : peers_) {
    if (Equal(p->config.public_key, opened.remote_static)) found = p.get();
  }
  // Read before AcceptInitiation moves the state on and CreateResponse overwrites local_index;
  // otherwise our own abandoned initiation would leave its entry in indices_.
  uint32_t old_index = found && found->hs.state == HandshakeState::kInitiationCreated ? found->hs.local_index : 0;
  if (!found || !AcceptInitiation(found->hs, opened, msg, clock_.Now())) {
    drops_.bad_handshake++;
    return;
  }
  Peer& p = *found;
  if (old_index != 0) indices_.erase(old_index);
  // The endpoint follows the sender only now that the initiation has been authenticated and found
  // to be new.
  p.endpoint = from;
  p.stats.endpoint = from;
  AuthenticatedTraversal(p);
  p.new_handshake.reset();
  std::array<uint8_t, kResponseSize> out;
  uint32_t index = NewIndex(&p, nullptr);
  SessionKeys keys;
  if (!CreateResponse(p.hs, index, out.data()) || !DeriveKeys(p.hs, false, &keys)) {
    indices_.erase(index);
    // CreateResponse mixes into p.hs in place, so a failed attempt cannot be resumed. Clear keeps
    // the last timestamp, so a replay of this initiation is still refused.
    p.hs.Clear();
    drops_.bad_handshake++;
    return;
  }
  // The MACs go in last because they cover the finished message.
  p.cookies.AddMacs(out.data(), out.size(), clock_.Now());
  // The handshake is not counted as completed yet; OnTransport does that when the initiator first
  // uses the session.
  BeginSession(p, keys, false);
  Wipe(&keys, sizeof keys);
  SendRaw(p, out);
  p.send_keepalive.reset();
}

void Device::OnResponse(uint8_t* msg, size_t size, const UdpEndpoint& from) {
  if (!CheckHandshakeMacs(msg, size, from, LoadLe32(msg + 4))) return;
  auto it = indices_.find(LoadLe32(msg + 8));
  // An index that already names a keypair belongs to a finished handshake and cannot take a
  // response.
  if (it == indices_.end() || it->second.keypair != nullptr) {
    drops_.unknown_index++;
    return;
  }
  Peer& p = *it->second.peer;
  SessionKeys keys;
  // A response that fails to open leaves p.hs unchanged, so the genuine one can still complete
  // this attempt.
  if (!ConsumeResponse(identity_, p.hs, msg) || !DeriveKeys(p.hs, true, &keys)) {
    drops_.bad_handshake++;
    return;
  }
  p.endpoint = from;
  p.stats.endpoint = from;
  AuthenticatedTraversal(p);
  p.new_handshake.reset();
  BeginSession(p, keys, true);
  Wipe(&keys, sizeof keys);
  p.retransmit_handshake.reset();
  p.handshake_attempts = 0;
  p.stats.handshakes++;
  p.stats.last_handshake = clock_.Now();
  // The responder makes the session current only after a packet opens under it, so one is sent
  // even when there is no data.
  SendKeepalive(p);
}

void Device::OnCookieReply(const uint8_t* msg) {
  auto it = indices_.find(LoadLe32(msg + 4));
  if (it == indices_.end() || !it->second.peer->cookies.ConsumeReply(msg, clock_.Now())) drops_.bad_mac++;
}

bool Device::AfterOpen(Opening& job) {
  // The keypair may have gone (or its index been reused) while the lock was not held.
  auto it = indices_.find(job.local_index);
  if (it == indices_.end() || it->second.keypair == nullptr || it->second.keypair->id != job.keypair_id) {
    drops_.unknown_index++;
    return false;
  }
  Peer& p = *it->second.peer;
  Keypair& kp = *it->second.keypair;
  if (!kp.replay.Validate(job.counter, kRejectAfterMessages)) {
    drops_.replayed++;
    return false;
  }
  TimePoint now = clock_.Now();
  size_t size = job.in->datagram.size();
  size_t plain = size - kTransportMinSize;
  const uint8_t* body = job.in->datagram.data() + kTransportHeaderSize;
  p.endpoint = job.in->from;
  p.stats.endpoint = job.in->from;
  p.stats.rx_bytes += size;
  if (p.next.get() == &kp) {
    // The initiator used the session we offered: it is confirmed and becomes current.
    DropKeypair(p.previous);
    p.previous = std::move(p.current);
    p.current = std::move(p.next);
    p.retransmit_handshake.reset();
    p.handshake_attempts = 0;
    p.stats.handshakes++;
    p.stats.last_handshake = now;
    SendStaged(p);
  }
  KeepFreshReceiving(p);
  AuthenticatedTraversal(p);
  p.new_handshake.reset();
  if (plain == 0) return false;  // keepalive
  if (!p.send_keepalive) {
    p.send_keepalive = now + kKeepaliveTimeout;
  } else {
    p.need_another_keepalive = true;
  }
  if (!CheckSource(p, Bytes(body, plain), &job.length)) {
    drops_.bad_source++;
    return false;
  }
  return true;
}

// Takes the real length from the IP header, which drops the padding: a 60-byte packet padded to 64
// gives 60. The source address must map to the peer whose session decrypted the packet, so one
// peer cannot use another's addresses.
bool Device::CheckSource(const Peer& p, Bytes packet, size_t* length) const {
  if (packet.size() >= 20 && (packet[0] >> 4) == 4) {
    size_t total = LoadBe16(packet.data() + 2);
    if (total < 20 || total > packet.size()) return false;
    *length = total;
    return allowed_.Lookup(false, packet.data() + 12) == p.index;
  }
  if (packet.size() >= 40 && (packet[0] >> 4) == 6) {
    // The IPv6 length field leaves out the 40-byte header, while the IPv4 total includes its
    // header.
    size_t total = 40 + LoadBe16(packet.data() + 4);
    if (total > packet.size()) return false;
    *length = total;
    return allowed_.Lookup(true, packet.data() + 8) == p.index;
  }
  return false;
}

void Device::Tick() {
  std::lock_guard lock(mu_);
  TimePoint now = clock_.Now();
  for (auto& p : peers_) TickPeer(*p, now);
}

void Device::TickPeer(Peer& p, TimePoint now) {
  // Disarms the timer before its action runs, so the action can set a new deadline without losing
  // it.
  auto due = [now](std::optional<TimePoint>& t) {
    if (!t || *t > now) return false;
    t.reset();
    return true;
  };
  if (due(p.retransmit_handshake)) {
    // The limit is 18, so retries go out while the count is 0 to 18 and stop at 19.
    if (p.handshake_attempts > kMaxTimerHandshakes) {
      // Give up until new traffic asks again; the old keys go after a while.
      p.send_keepalive.reset();
      p.staged.clear();
      // Nine minutes from now; a deadline already running is not pushed back.
      if (!p.zero_key_material) p.zero_key_material = now + 3 * kRejectAfterTime;
    } else {
      p.handshake_attempts++;
      SendInitiation(p, true);
    }
  }
  if (due(p.send_keepalive)) {
    SendKeepalive(p);
    if (p.need_another_keepalive) {
      p.need_another_keepalive = false;
      p.send_keepalive = now + kKeepaliveTimeout;
    }
  }
  if (due(p.new_handshake)) SendInitiation(p, false);
  if (due(p.zero_key_material)) ZeroKeys(p);
  if (due(p.persistent_keepalive) && p.config.persistent_keepalive.count() > 0) SendKeepalive(p);
}

PeerStats Device::Stats(size_t peer) const {
  std::lock_guard lock(mu_);
  return peers_.at(peer)->stats;
}

DropStats Device::Drops() const {
  std::lock_guard lock(mu_);
  return drops_;
}

// Looks only at the current session: a handshake in flight, or a session still waiting in next,
// gives false. An out-of-range peer number throws, as in Stats.
bool Device::HasSession(size_t peer) const {
  std::lock_guard lock(mu_);
  const Peer& p = *peers_.at(peer);
  return p.current != nullptr && Usable(p.current.get());
}

}  // namespace corvex::wg
