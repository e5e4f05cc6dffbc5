/*
 * Copies bytes both ways between a client and a remote stream until both directions have ended,
 * then closes the streams and calls on_done. StartRelay uses the kernel relay when both streams
 * give up a kernel socket, and otherwise runs a Relay. There each direction loops through Pump,
 * one read followed by one write, and ends in Finish. Both share aborted_, so a failure in one
 * also stops the other.
 */
#include "engine/relay.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <vector>

#include "engine/kernel_relay.h"

namespace corvex {

namespace {

using boost::system::error_code;

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(std::unique_ptr<Stream> client, std::unique_ptr<Stream> remote, std::shared_ptr<TrackedConnection> track,
        std::function<void()> on_done, std::vector<uint8_t> upload, std::vector<uint8_t> download)
      : client_(std::move(client)), remote_(std::move(remote)), track_(std::move(track)), on_done_(std::move(on_done)) {
    up_.pending = std::move(upload);
    down_.pending = std::move(download);
  }

  void Run() {
    std::weak_ptr<Relay> weak = shared_from_this();
    Executor ex = client_->executor();
    // The weak pointer keeps the closer from holding the relay alive, and posting makes Abort run
    // on the client's executor whichever thread calls the closer.
    track_->SetCloser([weak, ex] {
      boost::asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->Abort();
      });
    });
    Start(up_);
    Start(down_);
  }

 private:
  // Buffers start small so that thousands of idle connections stay cheap, and double whenever a read
  // fills them, so that a bulk transfer soon moves large blocks with few system calls.
  static constexpr size_t kFirstBuffer = 16 * 1024;
  static constexpr size_t kLargestBuffer = 512 * 1024;

  struct Direction {
    bool upload;
    std::unique_ptr<uint8_t[]> buf;
    size_t size = 0;
    bool done = false;
    std::vector<uint8_t> pending;  // taken from the source before pumping began; written first
  };

  void Start(Direction& d) {
    if (d.pending.empty()) return Pump(d);
    if (d.upload)
      track_->AddUpload(d.pending.size());
    else
      track_->AddDownload(d.pending.size());
    // Holding self also keeps d valid, since up_ and down_ are members of the relay.
    auto self = shared_from_this();
    To(d).AsyncWrite(boost::asio::buffer(d.pending), [self, &d](error_code ec, size_t) {
      std::vector<uint8_t>().swap(d.pending);
      if (ec) return self->Fail(d);
      if (!self->aborted_)
        self->Pump(d);
      else
        self->Finish(d);
    });
  }

  // Runs only when no read or write uses the buffer, so its contents can be dropped. The first
  // buffer has 16384 bytes; a read of 16384 doubles it to 32768, a read of 16383 leaves it.
  static void Grow(Direction& d, size_t filled) {
    if (d.buf && (filled < d.size || d.size >= kLargestBuffer)) return;
    d.size = d.buf ? d.size * 2 : kFirstBuffer;
    d.buf.reset(new uint8_t[d.size]);  // left uninitialised: every byte is read into before it is used
  }

  Stream& From(const Direction& d) { return d.upload ? *client_ : *remote_; }
  Stream& To(const Direction& d) { return d.upload ? *remote_ : *client_; }

  void Pump(Direction& d, size_t lastRead = 0) {
    Grow(d, lastRead);
    auto self = shared_from_this();
    From(d).AsyncReadSome(boost::asio::buffer(d.buf.get(), d.size), [self, &d](error_code ec, size_t n) {
      if (ec) return self->ReadEnded(d, ec);
      if (d.upload)
        self->track_->AddUpload(n);
      else
        self->track_->AddDownload(n);
      self->To(d).AsyncWrite(boost::asio::buffer(d.buf.get(), n), [self, &d, n](error_code wec, size_t) {
        if (wec) return self->Fail(d);
        if (!self->aborted_)
          self->Pump(d, n);
        else
          self->Finish(d);
      });
    });
  }

  void ReadEnded(Direction& d, error_code ec) {
    // End of stream shuts only the write side of the other stream, so the opposite direction can
    // go on.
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
    // Set before closing, so handlers that complete because of the close finish instead of pumping
    // again.
    aborted_ = true;
    client_->Close();
    remote_->Close();
  }

  // The first direction to end only records it; the second closes both streams and runs on_done,
  // which the exchange limits to one call.
  void Finish(Direction& d) {
    d.done = true;
    if (!up_.done || !down_.done) return;
    Abort();
    if (on_done_) std::exchange(on_done_, nullptr)();
  }

  std::unique_ptr<Stream> client_, remote_;
  std::shared_ptr<TrackedConnection> track_;
  std::function<void()> on_done_;
  Direction up_{true}, down_{false};
  bool aborted_ = false;
};

}  // namespace

void StartRelay(std::unique_ptr<Stream> client, std::unique_ptr<Stream> remote,
                std::shared_ptr<TrackedConnection> track, std::function<void()> on_done) {
  // KernelSocket may move read-ahead bytes in here. If the remote agrees but the client does not,
  // download still goes to the Relay, which writes it first; dropping it would lose data.
  std::vector<uint8_t> upload, download;
  if (KernelRelayAvailable()) {
    // Asking the remote first: a stream that is not a kernel socket gives nothing up.
    if (auto* rs = remote->KernelSocket(&download)) {
      if (auto* cs = client->KernelSocket(&upload))
        return StartKernelRelay(std::move(client), *cs, std::move(upload), std::move(remote), *rs, std::move(download),
                                std::move(track), std::move(on_done));
    }
  }
  std::make_shared<Relay>(std::move(client), std::move(remote), std::move(track), std::move(on_done), std::move(upload),
                          std::move(download))
      ->Run();
}

}  // namespace corvex
