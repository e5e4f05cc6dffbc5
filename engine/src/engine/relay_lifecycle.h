// How a relay between a client and a remote stream ends, the same for the buffer pump (relay.cpp) and
// the splice relay (kernel_relay_linux.cpp). Each direction ends once: Finish after its end of stream
// (the relay has half-closed the other side), Fail on an error, which Aborts: both streams close at
// once and the other direction fails its next step. When both directions have ended, the streams are
// closed, Released runs, then on_done. The tracked connection's closer Aborts from any thread.
// Everything else runs on the client's executor, so nothing here takes a lock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "engine/stream.h"
#include "engine/tracker.h"

namespace corvex {

class RelayLifecycle {
 public:
  RelayLifecycle(std::unique_ptr<Stream> client, std::unique_ptr<Stream> remote,
                 std::shared_ptr<TrackedConnection> track, std::function<void()> on_done);
  virtual ~RelayLifecycle() = default;

 protected:
  // Lets the tracked connection's closer Abort this relay, held by `self`, on the client's executor.
  void ArmCloser(std::weak_ptr<RelayLifecycle> self);
  // Counts bytes that left their source.
  void Count(bool upload, size_t n);
  // Closes both streams (once).
  void Abort();
  void Fail(bool upload) {
    Abort();
    Finish(upload);
  }
  // Ends one direction; a second call for the same direction does nothing.
  void Finish(bool upload);
  bool aborted() const { return aborted_; }
  Stream& client() { return *client_; }
  Stream& remote() { return *remote_; }
  // Both directions have ended and both streams are closed: what the relay holds besides them goes.
  virtual void Released() {}

 private:
  std::unique_ptr<Stream> client_, remote_;
  std::shared_ptr<TrackedConnection> track_;
  std::function<void()> on_done_;
  bool ended_[2] = {false, false};  // [upload]
  bool aborted_ = false;
};

}  // namespace corvex
