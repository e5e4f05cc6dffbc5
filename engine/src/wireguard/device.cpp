/*
 * Turns plain IP packets into sealed datagrams and keeps the sessions and timers this needs for
 * each peer. A batch enters through SendPackets, where Reserve runs under the mutex to pick a peer
 * and take a key copy and a counter; SealAndSend then encrypts and sends with the mutex released.
 * A packet that finds no usable session is staged, and SendStaged either flushes the queue through
 * SendTransport or starts a handshake. BeginSession installs new keys and rotates older ones out.
 * The private helpers that touch peer state do not lock, so their callers must hold mu_.
 */
#include "wireguard/device.h"

#include <algorithm>
#include <cstring>

#include "wireguard/crypto_pool.h"
#include "wireguard/device_state.h"

namespace corvex::wg {
namespace {

constexpr size_t kMaxStaged = 128;
// Below this many packets a batch is sealed on the caller alone: waking helpers costs more.
constexpr size_t kParallelBatch = 16;

// Pads the last MTU-sized piece of the packet, never past the MTU. With an MTU of 1420 and a
// multiple of 16, 100 bytes become 112, 1415 become 1420 (1424 is capped), and 1500 stay 1500
// because the remainder of 80 is already aligned. The mask needs a power-of-two multiple.
size_t PaddedSize(size_t size, size_t mtu) {
  size_t last = size;
  if (mtu > 0 && last > mtu) last %= mtu;
  size_t padded = (last + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
  if (mtu > 0 && padded > mtu) padded = mtu;
  return size + (padded - last);
}

}  // namespace

TimePoint SystemClock::Now() { return std::chrono::steady_clock::now().time_since_epoch(); }

std::chrono::nanoseconds SystemClock::WallNow() { return std::chrono::system_clock::now().time_since_epoch(); }

Device::Device(DeviceConfig config, Transport& transport, PacketSink& sink, Clock& clock)
    : transport_(transport), sink_(sink), clock_(clock), pool_(config.pool), mtu_(config.mtu) {
  identity_.private_key = config.private_key;
  identity_.public_key = PublicKey(config.private_key);
  // config was passed by value, so this clears only the constructor's own copy; identity_ keeps
  // the key until the destructor.
  Wipe(config.private_key.data(), config.private_key.size());
  checker_.Init(identity_.public_key);
  std::array<uint8_t, 4> seed;
  RandomBytes(seed);
  jitter_rng_.seed(LoadLe32(seed.data()));
  // The 64 spare bytes leave room for header, padding and tag around the largest packet Reserve
  // accepts, 65536 bytes.
  scratch_.resize(65536 + 64);
  for (auto& pc : config.peers) {
    auto p = std::make_unique<Peer>();
    // The position in peers_ is also the value the allowed-ips table returns, so peers_ must keep
    // its order. Holding each Peer by unique_ptr keeps the Peer pointers in indices_ valid as the
    // vector grows.
    p->index = static_cast<int>(peers_.size());
    p->hs.Configure(identity_, pc.public_key, pc.preshared_key);
    p->cookies.Init(pc.public_key);
    p->endpoint = pc.endpoint;
    p->stats.endpoint = pc.endpoint;
    for (const auto& prefix : pc.allowed_ips) allowed_.Insert(prefix, p->index);
    p->config = std::move(pc);
    peers_.push_back(std::move(p));
  }
}

Device::~Device() {
  Down();
  Wipe(identity_.private_key.data(), identity_.private_key.size());
}

void Device::Up() {
  std::lock_guard lock(mu_);
  for (auto& p : peers_) {
    if (p->config.persistent_keepalive.count() > 0) SendKeepalive(*p);
  }
}

// Takes the mutex itself, so it must not be called with mu_ held. A repeated call finds nothing
// left to drop, which lets the destructor run it after an explicit Down.
void Device::Down() {
  std::lock_guard lock(mu_);
  for (auto& p : peers_) {
    ZeroKeys(*p);
    p->staged.clear();
    p->retransmit_handshake.reset(), p->send_keepalive.reset(), p->new_handshake.reset();
    p->zero_key_material.reset(), p->persistent_keepalive.reset();
  }
}

TimePoint Device::Jitter() {
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, kRekeyTimeoutJitterMaxMs - 1)(jitter_rng_));
}

uint32_t Device::NewIndex(Peer* peer, Keypair* keypair) {
  for (;;) {
    std::array<uint8_t, 4> r;
    RandomBytes(r);
    uint32_t index = LoadLe32(r.data());
    // Zero is skipped because ZeroKeys reads a zero local_index as no index; emplace refuses a
    // number already in use, and the loop then draws again.
    if (index != 0 && indices_.emplace(index, IndexEntry{peer, keypair}).second) return index;
  }
}

bool Device::Usable(const Keypair* kp) const {
  return kp && clock_.Now() - kp->created < kRejectAfterTime && kp->send_counter < kRejectAfterMessages;
}

void Device::AuthenticatedTraversal(Peer& p) {
  if (p.config.persistent_keepalive.count() > 0) p.persistent_keepalive = clock_.Now() + p.config.persistent_keepalive;
}

void Device::SendRaw(Peer& p, Bytes datagram) {
  if (!p.endpoint) return;
  transport_.Send(*p.endpoint, datagram);
  p.stats.tx_bytes += datagram.size();
}

void Device::SendInitiation(Peer& p, bool is_retry) {
  TimePoint now = clock_.Now();
  if (!is_retry) p.handshake_attempts = 0;
  // Retries and fresh requests share this limit, so callers may ask on every packet and still
  // cause at most one initiation per kRekeyTimeout.
  if (now - p.last_sent_handshake < kRekeyTimeout || !p.endpoint) return;
  p.last_sent_handshake = now;
  // The new initiation replaces the unanswered one, whose index would otherwise stay in the table.
  if (p.hs.state == HandshakeState::kInitiationCreated) indices_.erase(p.hs.local_index);
  uint32_t index = NewIndex(&p, nullptr);
  std::array<uint8_t, kInitiationSize> msg;
  if (!CreateInitiation(identity_, p.hs, index, MakeTimestamp(clock_.WallNow()), msg.data())) {
    indices_.erase(index);
    return;
  }
  p.cookies.AddMacs(msg.data(), msg.size(), now);
  AuthenticatedTraversal(p);
  p.send_keepalive.reset();
  SendRaw(p, msg);
  p.stats.initiations_sent++;
  p.retransmit_handshake = now + kRekeyTimeout + Jitter();
}

void Device::SendKeepalive(Peer& p) {
  // An empty packet acts as the keepalive. Waiting data serves the same purpose, so nothing is
  // added to a queue that already holds some.
  if (p.staged.empty()) p.staged.emplace_back();
  SendStaged(p);
}

void Device::SendStaged(Peer& p) {
  if (p.staged.empty()) return;
  Keypair* kp = p.current.get();
  if (!Usable(kp)) {
    SendInitiation(p, false);
    return;
  }
  while (!p.staged.empty()) {
    std::vector<uint8_t> packet = std::move(p.staged.front());
    p.staged.pop_front();
    SendTransport(p, *kp, packet);
  }
}

void Device::SendPacket(Bytes packet) { SendPackets(std::span<const Bytes>(&packet, 1)); }

void Device::SendPackets(std::span<const Bytes> packets) {
  // Per thread, so that concurrent senders share nothing but the lock.
  thread_local std::vector<Outgoing> jobs;
  thread_local std::vector<uint8_t> buffer;
  jobs.clear();
  {
    std::lock_guard lock(mu_);
    for (Bytes packet : packets) {
      if (!Reserve(packet, &jobs.emplace_back())) jobs.pop_back();
    }
  }
  if (jobs.empty()) return;
  size_t total = 0;
  for (const auto& job : jobs) total += kTransportHeaderSize + job.padded + kTagSize;
  if (buffer.size() < total) buffer.resize(total);
  size_t offset = 0;
  // Output pointers are set only after the buffer has its final size, since a resize may move it.
  for (auto& job : jobs) {
    job.out = buffer.data() + offset;
    offset += kTransportHeaderSize + job.padded + kTagSize;
  }
  SealAndSend(jobs);
}

// Returns true only when the job is filled in for sealing. False means the packet was dropped or
// went to the staging queue, and the caller discards the job. The job refers to the caller's
// packet bytes, which must stay valid until SendPackets returns.
bool Device::Reserve(Bytes packet, Outgoing* job) {
  int peer = -1;
  // The top four bits of the first byte are the IP version, so 0x45 gives 4. The destination
  // address starts at byte 16 in IPv4 and byte 24 in IPv6; the size checks keep the lookup inside
  // the packet.
  if (packet.size() >= 20 && (packet[0] >> 4) == 4) peer = allowed_.Lookup(false, packet.data() + 16);
  if (packet.size() >= 40 && (packet[0] >> 4) == 6) peer = allowed_.Lookup(true, packet.data() + 24);
  if (peer < 0 || packet.size() > scratch_.size() - 64) {
    drops_.no_route++;
    return false;
  }
  Peer& p = *peers_[peer];
  if (!p.endpoint) {
    drops_.no_route++;
    return false;
  }
  // A non-empty queue takes the new packet even when a session is usable, so it cannot overtake
  // older ones.
  if (!p.staged.empty() || !Usable(p.current.get())) {
    // A full queue gives up its oldest packet: the 129th pushes out the first.
    if (p.staged.size() >= kMaxStaged) p.staged.pop_front();
    p.staged.emplace_back(packet.begin(), packet.end());
    SendStaged(p);
    return false;
  }
  Keypair& kp = *p.current;
  // The key is copied because the session may be dropped and wiped once the mutex is released,
  // while sealing still runs.
  job->key = kp.keys.send;
  job->remote_index = kp.keys.remote_index;
  // Taken under the mutex so that concurrent senders cannot get the same counter; it is the nonce,
  // and ChaCha20-Poly1305 must not see one twice under a key.
  job->counter = kp.send_counter++;
  job->to = *p.endpoint;
  job->packet = packet;
  job->padded = PaddedSize(packet.size(), static_cast<size_t>(mtu_));
  p.stats.tx_bytes += kTransportHeaderSize + job->padded + kTagSize;
  AuthenticatedTraversal(p);
  p.send_keepalive.reset();
  // Armed only when no deadline is pending, so a steady stream of packets does not keep pushing it
  // back.
  if (!packet.empty() && !p.new_handshake)
    p.new_handshake = clock_.Now() + kKeepaliveTimeout + kRekeyTimeout + Jitter();
  KeepFreshSending(p);
  return true;
}

void Device::ForEach(size_t n, const std::function<void(size_t)>& fn) {
  if (pool_ && n >= kParallelBatch) {
    pool_->ForEach(n, fn);
    return;
  }
  for (size_t i = 0; i < n; ++i) fn(i);
}

void Device::SealAndSend(std::span<Outgoing> jobs) {
  // Each index touches only its own job and its own slice of the buffer, so the calls need no lock
  // and may run in any order.
  ForEach(jobs.size(), [jobs](size_t i) {
    Outgoing& job = jobs[i];
    uint8_t* out = job.out;
    StoreType(out, kTransport);
    StoreLe32(out + 4, job.remote_index);
    StoreLe64(out + 8, job.counter);
    if (!job.packet.empty()) std::memcpy(out + kTransportHeaderSize, job.packet.data(), job.packet.size());
    std::memset(out + kTransportHeaderSize + job.packet.size(), 0, job.padded - job.packet.size());
    // Encrypts in place: input and output start at the same byte, and the tag lands right after
    // the padding.
    Seal(job.key, job.counter, Bytes(out + kTransportHeaderSize, job.padded), Bytes(),
         MutBytes(out + kTransportHeaderSize, job.padded + kTagSize));
    // The job list is thread-local and outlives this call, so key copies would linger in it.
    Wipe(job.key.data(), job.key.size());
  });
  // Runs of one destination go out together, in the order the counters were taken.
  thread_local std::vector<Bytes> run;
  run.clear();
  for (size_t i = 0; i < jobs.size(); ++i) {
    run.emplace_back(jobs[i].out, kTransportHeaderSize + jobs[i].padded + kTagSize);
    // Only neighbours are grouped: destinations A, A, B, A give three batches, of two, one and
    // one.
    if (i + 1 == jobs.size() || jobs[i + 1].to != jobs[i].to) {
      transport_.SendBatch(jobs[i].to, run);
      run.clear();
    }
  }
}

// Seals and sends one packet with the mutex held, building it in the shared scratch_ buffer; a
// second caller without the mutex would overwrite it.
void Device::SendTransport(Peer& p, Keypair& kp, Bytes packet) {
  if (!p.endpoint) return;
  TimePoint now = clock_.Now();
  size_t padded = PaddedSize(packet.size(), static_cast<size_t>(mtu_));
  uint8_t* out = scratch_.data();
  uint64_t counter = kp.send_counter++;
  StoreType(out, kTransport);
  StoreLe32(out + 4, kp.keys.remote_index);
  StoreLe64(out + 8, counter);
  if (!packet.empty()) std::memcpy(out + kTransportHeaderSize, packet.data(), packet.size());
  std::memset(out + kTransportHeaderSize + packet.size(), 0, padded - packet.size());
  Seal(kp.keys.send, counter, Bytes(out + kTransportHeaderSize, padded), Bytes(),
       MutBytes(out + kTransportHeaderSize, padded + kTagSize));
  SendRaw(p, Bytes(out, kTransportHeaderSize + padded + kTagSize));
  AuthenticatedTraversal(p);
  p.send_keepalive.reset();
  if (!packet.empty() && !p.new_handshake) p.new_handshake = now + kKeepaliveTimeout + kRekeyTimeout + Jitter();
  KeepFreshSending(p);
}

// Only the side that initiated the session renews it, which keeps both ends from starting
// handshakes together.
void Device::KeepFreshSending(Peer& p) {
  Keypair* kp = p.current.get();
  if (kp && kp->initiator && (kp->send_counter > kRekeyAfterMessages || clock_.Now() - kp->created > kRekeyAfterTime)) {
    SendInitiation(p, false);
  }
}

void Device::KeepFreshReceiving(Peer& p) {
  if (p.sent_last_minute_handshake) return;
  Keypair* kp = p.current.get();
  // Fires while kKeepaliveTimeout plus kRekeyTimeout still remain before Usable rejects the
  // session. The flag limits it to one try per session, and BeginSession clears it.
  if (kp && kp->initiator && clock_.Now() - kp->created > kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    p.sent_last_minute_handshake = true;
    SendInitiation(p, false);
  }
}

void Device::DropKeypair(std::unique_ptr<Keypair>& kp) {
  if (!kp) return;
  // The index entry holds a raw pointer to this keypair, so it must go before the keypair is
  // freed.
  indices_.erase(kp->keys.local_index);
  Wipe(kp->keys.send.data(), kp->keys.send.size());
  Wipe(kp->keys.receive.data(), kp->keys.receive.size());
  kp.reset();
}

void Device::ZeroKeys(Peer& p) {
  DropKeypair(p.previous);
  DropKeypair(p.current);
  DropKeypair(p.next);
  if (p.hs.state != HandshakeState::kZeroed && p.hs.local_index != 0) {
    auto it = indices_.find(p.hs.local_index);
    // Once a handshake completes, its index names a keypair; only an entry still without one
    // belongs to the handshake.
    if (it != indices_.end() && it->second.keypair == nullptr) indices_.erase(it);
  }
  p.hs.Clear();
}

void Device::BeginSession(Peer& p, const SessionKeys& keys, bool initiator) {
  auto kp = std::make_unique<Keypair>();
  kp->id = next_keypair_id_++;
  kp->keys = keys;
  kp->initiator = initiator;
  kp->created = clock_.Now();
  // Assignment, not emplace: the index may already name the handshake, and that entry must now
  // lead to the keypair.
  indices_[keys.local_index] = IndexEntry{&p, kp.get()};
  // The initiator sends with the new keys at once, while the responder parks them in next, which
  // the send path does not use. From previous A, current B, next C and new D, the initiator ends
  // with previous C and current D; the responder keeps current B and holds D as next.
  if (initiator) {
    DropKeypair(p.previous);
    if (p.next) {
      p.previous = std::move(p.next);
      DropKeypair(p.current);
    } else {
      p.previous = std::move(p.current);
    }
    p.current = std::move(kp);
  } else {
    DropKeypair(p.next);
    p.next = std::move(kp);
    DropKeypair(p.previous);
  }
  p.zero_key_material = clock_.Now() + 3 * kRejectAfterTime;
  p.sent_last_minute_handshake = false;
}

}  // namespace corvex::wg
