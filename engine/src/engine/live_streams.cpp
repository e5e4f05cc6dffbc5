/*
 * Keeps a register of open streams so that all of them can be closed from another thread. Hold
 * wraps a stream and registers a handle with its raw pointer and executor; the wrapper's
 * destructor clears that pointer and removes the handle. CloseAll posts one Close per handle to
 * the stream's own executor.
 */
#include "engine/live_streams.h"

#include <boost/asio/post.hpp>
#include <mutex>
#include <unordered_set>

namespace corvex {

namespace asio = boost::asio;

namespace {

// What CloseAll reaches of one held stream; `stream` is cleared when the stream goes.
struct Handle {
  std::mutex mu;
  Stream* stream = nullptr;
  Executor ex;
};

}  // namespace

struct LiveStreams::State {
  mutable std::mutex mu;
  std::unordered_set<std::shared_ptr<Handle>> live;
};

namespace {

class HeldStream : public ForwardingStream {
 public:
  HeldStream(std::unique_ptr<Stream> inner, std::shared_ptr<LiveStreams::State> state, std::shared_ptr<Handle> h)
      : ForwardingStream(std::move(inner)), state_(std::move(state)), handle_(std::move(h)) {}
  ~HeldStream() override {
    {
      // The inner stream was moved into the base, which is destroyed after this body, so once the
      // pointer is cleared a posted Close can't reach a dying stream.
      std::lock_guard lock(handle_->mu);
      handle_->stream = nullptr;
    }
    std::lock_guard lock(state_->mu);
    state_->live.erase(handle_);
  }

 private:
  std::shared_ptr<LiveStreams::State> state_;
  std::shared_ptr<Handle> handle_;
};

}  // namespace

LiveStreams::LiveStreams() : state_(std::make_shared<State>()) {}

std::unique_ptr<Stream> LiveStreams::Hold(std::unique_ptr<Stream> inner) {
  auto h = std::make_shared<Handle>();
  h->stream = inner.get();
  h->ex = inner->executor();
  {
    std::lock_guard lock(state_->mu);
    state_->live.insert(h);
  }
  return std::make_unique<HeldStream>(std::move(inner), state_, std::move(h));
}

void LiveStreams::CloseAll() {
  std::vector<std::shared_ptr<Handle>> live;
  {
    std::lock_guard lock(state_->mu);
    // The copied handles may outlive their streams; one that goes before its turn leaves a null
    // pointer.
    live.assign(state_->live.begin(), state_->live.end());
  }
  for (auto& h : live)
    asio::post(h->ex, [h] {
      std::lock_guard lock(h->mu);
      if (h->stream) h->stream->Close();
    });
}

size_t LiveStreams::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->live.size();
}

}  // namespace corvex
