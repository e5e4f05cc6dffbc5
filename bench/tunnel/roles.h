// The small programs the tunnel benchmark runs inside its namespaces, all roles of the benchmark's own
// binary (`bench_tunnel --<role> ...`), so that the figures depend on no interpreter:
//   --bulk-server IP PORT   HTTP server; GET /bulk?seconds=N streams zeros for N seconds (1..30, default 5)
//                           and closes, so a download is bounded by time, not by size; GET /bulk?bytes=N
//                           sends N zeros with their Content-Length
//   --churn IP PORT S T     short connections to a bulk server on T threads for S seconds, each asking for
//                           300 bytes and reading them; prints "made failed"
//   --udp-echo IP PORT      answers every datagram to its sender
//   --game IP PORT COUNT    a game's traffic: COUNT datagrams of 64 bytes, one per millisecond, each round
//                           trip timed; prints "sent received p50_us p99_us max_us"
// Every role ends on its own after an hour at the latest, and every loop is bounded in count and time.
#pragma once

#include <string>

namespace bench {

// Runs the role that argv names and returns its exit status; -1 when argv names no role.
int RunRole(int argc, char** argv);

struct GameFigures {
  int sent = 0, received = 0;
  double p50_us = 0, p99_us = 0, max_us = 0;
  int lost() const { return sent - received; }
};

// Reads the line the game role prints; false when it is not one.
bool ParseGame(const std::string& line, GameFigures& out);

}  // namespace bench
