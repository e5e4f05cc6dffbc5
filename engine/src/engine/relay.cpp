#include "engine/relay.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <vector>

#include "engine/kernel_relay.h"
#include "engine/relay_lifecycle.h"

namespace corvex {

namespace {

using boost::system::error_code;

class Relay : public RelayLifecycle, public std::enable_shared_from_this<Relay> {
 public:
  Relay(std::unique_ptr<Stream> client, std::unique_ptr<Stream> remote, std::shared_ptr<TrackedConnection> track,
        std::function<void()> on_done, std::vector<uint8_t> upload, std::vector<uint8_t> download)
      : RelayLifecycle(std::move(client), std::move(remote), std::move(track), std::move(on_done)) {
    up_.pending = std::move(upload);
    down_.pending = std::move(download);
  }

  void Run() {
    ArmCloser(shared_from_this());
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
    std::vector<uint8_t> pending;  // taken from the source before pumping began; written first
  };

  void Start(Direction& d) {
    if (d.pending.empty()) return Pump(d);
    Count(d.upload, d.pending.size());
    auto self = shared_from_this();
    To(d).AsyncWrite(boost::asio::buffer(d.pending), [self, &d](error_code ec, size_t) {
      std::vector<uint8_t>().swap(d.pending);
      self->Wrote(d, ec, 0);
    });
  }

  // Runs only when no read or write uses the buffer, so its contents can be dropped. The first
  // buffer has 16384 bytes; a read of 16384 doubles it to 32768, a read of 16383 leaves it.
  static void Grow(Direction& d, size_t filled) {
    if (d.buf && (filled < d.size || d.size >= kLargestBuffer)) return;
    d.size = d.buf ? d.size * 2 : kFirstBuffer;
    d.buf.reset(new uint8_t[d.size]);  // left uninitialised: every byte is read into before it is used
  }

  Stream& From(const Direction& d) { return d.upload ? client() : remote(); }
  Stream& To(const Direction& d) { return d.upload ? remote() : client(); }

  void Pump(Direction& d, size_t lastRead = 0) {
    Grow(d, lastRead);
    auto self = shared_from_this();
    From(d).AsyncReadSome(boost::asio::buffer(d.buf.get(), d.size), [self, &d](error_code ec, size_t n) {
      if (ec) return self->ReadEnded(d, ec);
      self->Count(d.upload, n);
      self->To(d).AsyncWrite(boost::asio::buffer(d.buf.get(), n),
                             [self, &d, n](error_code wec, size_t) { self->Wrote(d, wec, n); });
    });
  }

  // A write of `n` pumped bytes (0: the pending ones) completed.
  void Wrote(Direction& d, error_code ec, size_t n) {
    if (ec) return Fail(d.upload);
    if (aborted()) return Finish(d.upload);
    Pump(d, n);
  }

  void ReadEnded(Direction& d, error_code ec) {
    if (ec == boost::asio::error::eof && !aborted()) {
      To(d).ShutdownWrite();
      return Finish(d.upload);
    }
    Fail(d.upload);
  }

  Direction up_{true}, down_{false};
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
