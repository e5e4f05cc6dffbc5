/*
 * Ends a relay once both directions have reported through Finish: the second report closes the
 * streams, runs Released and then on_done.
 */
#include "engine/relay_lifecycle.h"

#include <boost/asio/post.hpp>

namespace corvex {

RelayLifecycle::RelayLifecycle(std::unique_ptr<Stream> client, std::unique_ptr<Stream> remote,
                               std::shared_ptr<TrackedConnection> track, std::function<void()> on_done)
    : client_(std::move(client)), remote_(std::move(remote)), track_(std::move(track)), on_done_(std::move(on_done)) {}

// The closer holds a weak pointer because the relay owns the tracked connection that stores it; a
// strong one would keep both alive.
void RelayLifecycle::ArmCloser(std::weak_ptr<RelayLifecycle> self) {
  Executor ex = client_->executor();
  track_->SetCloser([self, ex] {
    boost::asio::post(ex, [self] {
      if (auto relay = self.lock()) relay->Abort();
    });
  });
}

void RelayLifecycle::Count(bool upload, size_t n) {
  if (upload)
    track_->AddUpload(n);
  else
    track_->AddDownload(n);
}

void RelayLifecycle::Abort() {
  // Fail and the last Finish may both come here.
  if (aborted_) return;
  aborted_ = true;
  client_->Close();
  remote_->Close();
}

void RelayLifecycle::Finish(bool upload) {
  if (ended_[upload]) return;
  ended_[upload] = true;
  if (!ended_[0] || !ended_[1]) return;
  Abort();
  Released();
  if (on_done_) std::exchange(on_done_, nullptr)();
}

}  // namespace corvex
