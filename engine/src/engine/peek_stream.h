// A stream whose first bytes can be looked at before anyone reads them (for sniffing). Fill()
// reads more into the look-ahead; later reads return the look-ahead first. A Fill still in flight
// when the owner moves on is not lost: its bytes go to the next read.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "engine/stream.h"

namespace corvex {

class PeekStream : public Stream {
 public:
  explicit PeekStream(std::unique_ptr<Stream> inner);
  ~PeekStream() override;
  // Reads once more into the look-ahead (at most `max_total` bytes in all); `done` runs on the
  // executor with the read's error (eof included).
  void Fill(size_t max_total, std::function<void(boost::system::error_code)> done);
  // The look-ahead so far.
  const std::vector<uint8_t>& Peeked() const;
  // Ends a Fill still in flight, so that the connection can be handed on whole (KernelSocket), and
  // then runs `then` on the executor; bytes that had already arrived stay in the look-ahead. Runs
  // `then` at once when no Fill is in flight or the inner stream cannot cancel it; otherwise when
  // the Fill ends, however it ends.
  void StopFill(std::function<void()> then);

  Executor executor() const override;
  void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWrite(boost::asio::const_buffer buffer, IoHandler handler) override;
  void ShutdownWrite() override;
  void Close() override;
  boost::asio::ip::tcp::socket* KernelSocket(std::vector<uint8_t>* unread) override;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace corvex
