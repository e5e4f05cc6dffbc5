// A virtual IP interface inside lwIP: it carries the addresses and MTU it was given, takes IP packets in
// (from the WireGuard device or a TUN device) and hands lwIP's packets to an output function. Outbound
// TCP and UDP from the engine leave through it as Streams and PacketConns.
//
// Threads: Input may be called from any thread, also one holding a lock that the output function takes:
// it never waits for lwIP, it queues the packet for the tcpip thread, which takes every queued packet in
// one turn. The output function runs on lwIP's tcpip thread or on a thread holding the core lock, unless
// it is declared safe on any thread (OutputThreads::kAny): then what a batch sends leaves after the batch,
// on the tcpip thread without the core lock. It must not call back into lwIP. Stream and PacketConn
// handlers run on the executor each was opened with.
#pragma once

#include <corvex/error.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/outbound.h"
#include "engine/stream.h"
#include "netstack/ack_coalescer.h"

struct netif;
struct pbuf;
struct tcpip_callback_msg;

namespace corvex::netstack {

struct TcpState;
struct UdpState;

class Netstack {
 public:
  using Output = std::function<void(std::span<const uint8_t> packet)>;
  enum class OutputThreads { kCoreLock, kAny };

  // `addresses` are prefixes ("10.77.0.6/32", "fd00::2/128"); the host part is the interface's address.
  static Result<std::unique_ptr<Netstack>> Create(const std::vector<std::string>& addresses, int mtu, Output out,
                                                  OutputThreads threads = OutputThreads::kCoreLock);
  ~Netstack();

  // Feeds one IP packet into the stack. Packets not addressed to this interface are dropped, so lwIP
  // never forwards anything between interfaces, and so are packets beyond a full queue, as a full
  // interface queue would.
  void Input(std::span<const uint8_t> packet);
  // Connects to dest.ip:dest.port from this interface's address. Handler runs once on `ex`: the stream,
  // a connect error, timed_out after `timeout`, or operation_aborted after Close.
  void DialTcp(const Destination& dest, Executor ex, DialHandler handler,
               std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // A datagram socket on this interface (any local port, IPv4 and IPv6).
  Result<std::unique_ptr<PacketConn>> ListenUdp(Executor ex);
  // Aborts every connection and socket, then removes the interface. Idempotent.
  void Close();

  int Mtu() const { return mtu_; }
  bool IsClosed() const { return closed_; }
  // Live TCP connections and UDP sockets (for tests and leak checks).
  size_t LiveTcp() const;
  size_t LiveUdp() const;

  // Internal: used by the TCP and UDP glue under the core lock.
  struct netif* Netif() {
    return netif_.get();
  }
  void Track(TcpState* s) { tcp_.insert(s); }
  void Untrack(TcpState* s) { tcp_.erase(s); }
  void Track(UdpState* s) { udp_.insert(s); }
  // Whether lwIP is taking in a batch of packets; reads it completes wait for the batch's end.
  bool InBatch() const { return draining_now_; }
  void DeferRead(std::shared_ptr<TcpState> s) { deferred_reads_.push_back(std::move(s)); }
  void Untrack(UdpState* s) { udp_.erase(s); }

 private:
  Netstack(int mtu, Output out, OutputThreads threads);
  bool AcceptsDestination(std::span<const uint8_t> packet) const;
  // Hands the queued packets to lwIP (tcpip thread, core lock held).
  void Drain();

 public:
  // Hands one packet lwIP sends to the output function (core lock held).
  signed char Emit(struct pbuf* p);

 private:
  static signed char Init(struct netif* n);
  void Send(std::span<const uint8_t> packet);
  // Copies a packet into the outbox the tcpip thread sends after a batch.
  void Hold(std::span<const uint8_t> packet);
  void HoldLocked(std::span<const uint8_t> packet);  // out_mu_ held

  int mtu_;
  Output out_;
  OutputThreads out_threads_;
  Output batch_out_;  // where packets sent during an input batch go
  std::unique_ptr<struct netif> netif_;
  std::vector<uint8_t> scratch_;
  std::vector<std::array<uint8_t, 4>> v4_;
  std::vector<std::array<uint8_t, 16>> v6_;
  std::mutex input_mu_;  // guards the queue; orders Input against Close
  std::vector<struct pbuf*> queued_;
  std::vector<struct pbuf*> draining_;  // tcpip thread only
  struct tcpip_callback_msg* drain_msg_ = nullptr;
  bool drain_posted_ = false;
  bool draining_now_ = false;                              // core lock: lwIP is taking in a batch
  AckCoalescer acks_;                                      // core lock
  std::vector<std::shared_ptr<TcpState>> deferred_reads_;  // core lock
  std::mutex out_mu_;                                      // guards the outbox and flushing_
  std::vector<uint8_t> out_bytes_;
  std::vector<std::pair<size_t, size_t>> out_spans_;  // offset and size of each packet in out_bytes_
  bool flushing_ = false;                             // the tcpip thread is sending the outbox
  std::vector<uint8_t> sending_bytes_;                // tcpip thread only
  std::vector<std::pair<size_t, size_t>> sending_spans_;
  std::atomic<bool> closed_{false};
  bool added_ = false;
  std::unordered_set<TcpState*> tcp_;  // guarded by the core lock
  std::unordered_set<UdpState*> udp_;  // guarded by the core lock
};

}  // namespace corvex::netstack
