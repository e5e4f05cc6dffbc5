#include "engine/relay.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <array>

namespace corvex {

namespace {

using boost::system::error_code;

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(std::unique_ptr<Stream> client, std::unique_ptr<Stream> remote, std::shared_ptr<TrackedConnection> track,
        std::function<void()> on_done)
      : client_(std::move(client)), remote_(std::move(remote)), track_(std::move(track)), on_done_(std::move(on_done)) {}

  void Run() {
    std::weak_ptr<Relay> weak = shared_from_this();
    Executor ex = client_->executor();
    track_->SetCloser([weak, ex] {
      boost::asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->Abort();
      });
    });
    Pump(up_);
    Pump(down_);
  }

 private:
  struct Direction {
    bool upload;
    std::array<uint8_t, 16384> buf;
    bool done = false;
  };

  Stream& From(const Direction& d) { return d.upload ? *client_ : *remote_; }
  Stream& To(const Direction& d) { return d.upload ? *remote_ : *client_; }

  void Pump(Direction& d) {
    auto self = shared_from_this();
    From(d).AsyncReadSome(boost::asio::buffer(d.buf), [self, &d](error_code ec, size_t n) {
      if (ec) return self->ReadEnded(d, ec);
      if (d.upload) self->track_->AddUpload(n);
      else self->track_->AddDownload(n);
      self->To(d).AsyncWrite(boost::asio::buffer(d.buf.data(), n), [self, &d](error_code wec, size_t) {
        if (wec) return self->Fail(d);
        if (!self->aborted_) self->Pump(d);
        else self->Finish(d);
      });
    });
  }

  void ReadEnded(Direction& d, error_code ec) {
    if (ec == boost::asio::error::eof && !aborted_) {
      To(d).ShutdownWrite();
      return Finish(d);
    }
    Fail(d);
  }

  void Fail(Direction& d) {
    Abort();
    Finish(d);
  }

  void Abort() {
    if (aborted_) return;
    aborted_ = true;
    client_->Close();
    remote_->Close();
  }

  void Finish(Direction& d) {
    d.done = true;
    if (!up_.done || !down_.done) return;
    Abort();
    if (on_done_) std::exchange(on_done_, nullptr)();
  }

  std::unique_ptr<Stream> client_, remote_;
  std::shared_ptr<TrackedConnection> track_;
  std::function<void()> on_done_;
  Direction up_{true, {}}, down_{false, {}};
  bool aborted_ = false;
};

}  // namespace

void StartRelay(std::unique_ptr<Stream> client, std::unique_ptr<Stream> remote, std::shared_ptr<TrackedConnection> track,
                std::function<void()> on_done) {
  std::make_shared<Relay>(std::move(client), std::move(remote), std::move(track), std::move(on_done))->Run();
}

}  // namespace corvex
