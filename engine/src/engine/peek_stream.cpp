/*
 * Puts a look-ahead in front of another stream: Fill appends what it reads to a buffer that
 * AsyncReadSome drains before it touches the inner stream. The state is shared with the Fill in
 * flight, which decides on completion who hears of it: the Fill's own callback first, then a
 * StopFill continuation or else a read that was parked meanwhile. KernelSocket gives the
 * connection away whole, undelivered look-ahead included.
 */
#include "engine/peek_stream.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <utility>

namespace corvex {

namespace asio = boost::asio;
using boost::system::error_code;

struct PeekStream::State {
  std::unique_ptr<Stream> inner;
  std::vector<uint8_t> peeked;
  size_t offset = 0;  // bytes of `peeked` already handed to readers
  std::vector<uint8_t> chunk;
  bool filling = false;
  std::function<void()> stopped;  // StopFill's continuation, run when the cancelled Fill ends
  error_code sticky;              // error of a Fill that no reader has seen yet
  asio::mutable_buffer waiting_buf;
  IoHandler waiting;  // a read that arrived while a Fill was in flight

  // Copies look-ahead into buf; 0 when none is left.
  size_t Drain(asio::mutable_buffer buf) {
    size_t n = std::min(buf.size(), peeked.size() - offset);
    std::memcpy(buf.data(), peeked.data() + offset, n);
    offset += n;
    return n;
  }
};

PeekStream::PeekStream(std::unique_ptr<Stream> inner) : s_(std::make_shared<State>()) { s_->inner = std::move(inner); }

// A Fill in flight may still complete after this; its handler holds the State, so the chunk being
// read into stays valid.
PeekStream::~PeekStream() { s_->inner->Close(); }

const std::vector<uint8_t>& PeekStream::Peeked() const { return s_->peeked; }

Executor PeekStream::executor() const { return s_->inner->executor(); }

void PeekStream::Fill(size_t max_total, std::function<void(error_code)> done) {
  auto s = s_;
  // Bytes already handed to readers still count: with max_total 4096 and 1000 bytes peeked so far,
  // the next read asks for 3096.
  size_t room = max_total > s->peeked.size() ? max_total - s->peeked.size() : 0;
  s->chunk.resize(std::max<size_t>(room, 1));
  s->filling = true;
  s->inner->AsyncReadSome(asio::buffer(s->chunk), [s, done = std::move(done)](error_code ec, size_t n) {
    // Cleared before any callback runs, so that `done` may itself start the next Fill or read.
    s->filling = false;
    s->peeked.insert(s->peeked.end(), s->chunk.begin(), s->chunk.begin() + static_cast<long>(ec ? 0 : n));
    std::vector<uint8_t>().swap(s->chunk);
    auto stopped = std::exchange(s->stopped, nullptr);
    // The cancel that StopFill asked for is not the connection's error.
    if (ec && !(stopped && ec == asio::error::operation_aborted)) s->sticky = ec;
    done(ec);
    if (stopped) return stopped();
    if (!s->waiting) return;
    // Taken out first, because the handler may start another read that parks here again.
    auto h = std::exchange(s->waiting, nullptr);
    size_t got = s->Drain(s->waiting_buf);
    if (got > 0) return h(error_code(), got);
    h(std::exchange(s->sticky, error_code()), 0);
  });
}

void PeekStream::StopFill(std::function<void()> then) {
  // With a read parked, cancelling would complete it with no bytes and no error, so the Fill is
  // left to run.
  if (!s_->filling || s_->waiting || !s_->inner->Cancel()) return then();
  s_->stopped = std::move(then);
}

void PeekStream::AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  auto s = s_;
  if (s->offset < s->peeked.size()) {
    size_t n = s->Drain(buffer);
    return asio::defer(executor(), [handler = std::move(handler), n] { handler(error_code(), n); });
  }
  // A second read on the inner stream would break its limit of one pending read, so this one waits
  // for the Fill's bytes.
  if (s->filling) {
    s->waiting_buf = buffer;
    s->waiting = std::move(handler);
    return;
  }
  if (s->sticky) {
    auto ec = std::exchange(s->sticky, error_code());
    return asio::defer(executor(), [handler = std::move(handler), ec] { handler(ec, 0); });
  }
  s->inner->AsyncReadSome(buffer, std::move(handler));
}

void PeekStream::AsyncWrite(asio::const_buffer buffer, IoHandler handler) {
  s_->inner->AsyncWrite(buffer, std::move(handler));
}

void PeekStream::ShutdownWrite() { s_->inner->ShutdownWrite(); }

void PeekStream::Close() { s_->inner->Close(); }

asio::ip::tcp::socket* PeekStream::KernelSocket(std::vector<uint8_t>* unread) {
  auto s = s_;
  // A kept error would be lost with the hand-over, so a reader must collect it first.
  if (s->filling || s->waiting || s->sticky) return nullptr;
  // The caller's own bytes stay in front: 10 already in `unread`, 200 of look-ahead and 50 from
  // the inner stream end up in that order.
  const size_t before = unread->size();
  auto* socket = s->inner->KernelSocket(unread);
  if (!socket) return nullptr;
  // The look-ahead was read before anything the inner stream holds.
  unread->insert(unread->begin() + static_cast<long>(before), s->peeked.begin() + static_cast<long>(s->offset),
                 s->peeked.end());
  s->peeked.clear();
  s->offset = 0;
  return socket;
}

}  // namespace corvex
