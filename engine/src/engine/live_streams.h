// The connections an inbound accepted and still carries, so that it can end them all while the
// engine's threads still run: on a stop in full mode their FIN or RST must reach the programs through
// the TUN device before the device goes, and some of them (still sniffing, say) are in no tracker.
//
// Thread-safe.
#pragma once

#include <memory>

#include "engine/stream.h"

namespace corvex {

class LiveStreams {
 public:
  LiveStreams();
  // `inner`, counted here until it is destroyed; every call goes through to it.
  std::unique_ptr<Stream> Hold(std::unique_ptr<Stream> inner);
  // Closes every held stream, each on its own executor.
  void CloseAll();
  size_t Count() const;

  struct State;  // shared with the held streams

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvex
