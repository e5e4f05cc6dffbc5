// Load side of the proxy benchmark: a target server on loopback and blocking clients that reach it
// through a SOCKS5 or HTTP CONNECT proxy. Everything here is bounded in count and time by its caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// None: straight to the target, the baseline that proxies' added latency is measured against.
enum class ProxyKind { Socks5, HttpConnect, None };

// Three listeners on 127.0.0.1: `bulkPort` streams bytes until the peer goes, `sinkPort` reads and drops
// whatever comes, `bytePort` speaks first (one byte on accept, a banner) and then holds the connection
// until the peer closes it. Runs on threads of its own until destroyed.
class TargetServer {
 public:
  TargetServer();
  ~TargetServer();
  uint16_t bulkPort() const { return bulkPort_; }
  uint16_t bytePort() const { return bytePort_; }
  uint16_t sinkPort() const { return sinkPort_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t bulkPort_ = 0;
  uint16_t bytePort_ = 0;
  uint16_t sinkPort_ = 0;
};

// Connects to the proxy on 127.0.0.1:proxyPort and asks it for 127.0.0.1:targetPort. Returns the socket
// or -1. The socket has 5-second receive and send time-outs.
int openTunnel(ProxyKind kind, uint16_t proxyPort, uint16_t targetPort);
// Reads exactly one byte; false on error or end of stream.
bool readOneByte(int fd);

struct ConnectStats {
  uint64_t connections = 0;  // successful connect-to-first-byte round trips
  uint64_t failures = 0;
  double seconds = 0;
  double p50Ms = 0, p99Ms = 0;
};

// `clients` threads each open a tunnel to the one-byte target, read its byte and close, over and over,
// for `duration` or until `maxTotal` round trips have been made.
ConnectStats runConnectLoad(ProxyKind kind, uint16_t proxyPort, uint16_t bytePort, int clients,
                            std::chrono::milliseconds duration, uint64_t maxTotal);

// One stream from the bulk target through the proxy, read for `duration` or `maxBytes`; MiB/s, 0 on failure.
double runBulk(ProxyKind kind, uint16_t proxyPort, uint16_t bulkPort, std::chrono::milliseconds duration,
               uint64_t maxBytes);

// One stream through the proxy into the sink, written for `duration` or `maxBytes`; MiB/s, 0 on failure.
double runBulkUp(ProxyKind kind, uint16_t proxyPort, uint16_t sinkPort, std::chrono::milliseconds duration,
                 uint64_t maxBytes);

// Opens and closes `count` loopback connections, the client closing first, so that the machine's TCP
// table holds that many TIME_WAIT rows (for 60 s), as a busy desktop's does.
void makeTimeWaitRows(int count);

// Opens `count` tunnels to the one-byte target and keeps them open; returns the sockets (failed ones
// are left out).
std::vector<int> openIdle(ProxyKind kind, uint16_t proxyPort, uint16_t bytePort, int count);
void closeAll(std::vector<int>& fds);

}  // namespace bench
