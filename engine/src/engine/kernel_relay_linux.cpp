// splice(2) relaying. Per direction: [source socket] -splice-> [pipe] -splice-> [destination socket].
// The pipe is taken on the direction's first byte (an idle connection holds no pipe and no buffer)
// and grown once a burst fills it; empty pipes go back to a small pool of the worker thread, so a
// short connection costs no pipe2 and fcntl of its own. Readiness comes from asio (async_wait on the sockets, which are
// non-blocking), so everything runs on the connection's executor: no locks. A direction moves a
// bounded amount per turn, then yields the executor to other connections. Bytes are counted when
// they leave the source; end of stream half-closes the destination, an error closes both sides.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "engine/kernel_relay.h"
#include "engine/relay_lifecycle.h"

namespace corvex {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr size_t kMove = 1 << 20;    // one splice asks for at most this much
constexpr int kLargePipe = 1 << 20;  // pipe size once a burst filled the default one
constexpr int kSplicesPerTurn = 32;

// splice(2) has no MSG_NOSIGNAL: moving bytes into a socket whose peer has gone raises SIGPIPE, whose
// default action ends the whole process (the backend, with every connection). A thread that splices
// blocks the signal once; the splice then fails with EPIPE like any other send, and the signal stays
// pending on that thread, unseen.
void BlockSigpipeOnThisThread() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

struct Pipe {
  int r = -1, w = -1;
  int size = 0;
};

// Empty pipes kept by one thread for the next connections it relays. Per thread, so taking one needs
// no lock; the thread's exit closes them.
class PipePool {
 public:
  ~PipePool() {
    for (Pipe& p : free_) Close(p);
  }
  static PipePool& OfThisThread() {
    thread_local PipePool pool;
    return pool;
  }
  bool Take(Pipe& out) {
    if (!free_.empty()) {
      out = free_.back();
      free_.pop_back();
      return true;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    out = {fds[0], fds[1], ::fcntl(fds[1], F_GETPIPE_SZ)};
    return true;
  }
  // `p` must hold no bytes. A grown pipe is shrunk back first: the pool keeps only default-sized pipes,
  // whose size counts against the user's pipe allowance while they wait.
  void Give(Pipe& p) {
    if (p.r < 0) return;
    if (p.size > kPooledSize) p.size = ::fcntl(p.w, F_SETPIPE_SZ, kPooledSize);
    if (free_.size() < kKept && p.size > 0 && p.size <= kPooledSize)
      free_.push_back(p);
    else
      Close(p);
    p = Pipe{};
  }
  static void Close(Pipe& p) {
    if (p.r >= 0) ::close(p.r);
    if (p.w >= 0) ::close(p.w);
    p = Pipe{};
  }

 private:
  static constexpr size_t kKept = 8;
  static constexpr int kPooledSize = 1 << 16;
  std::vector<Pipe> free_;
};

class SpliceRelay : public RelayLifecycle, public std::enable_shared_from_this<SpliceRelay> {
 public:
  SpliceRelay(std::unique_ptr<Stream> client, tcp::socket& cs, std::vector<uint8_t> up, std::unique_ptr<Stream> remote,
              tcp::socket& rs, std::vector<uint8_t> down, std::shared_ptr<TrackedConnection> track,
              std::function<void()> on_done)
      : RelayLifecycle(std::move(client), std::move(remote), std::move(track), std::move(on_done)),
        up_{true, &cs, &rs, std::move(up)},
        down_{false, &rs, &cs, std::move(down)} {}

  ~SpliceRelay() {
    // Possibly on a thread that relays nothing (the engine closing): nothing is kept.
    for (Direction* d : {&up_, &down_}) PipePool::Close(d->pipe);
  }

  void Run() {
    ArmCloser(shared_from_this());
    error_code ec;
    up_.from->non_blocking(true, ec);
    if (!ec) down_.from->non_blocking(true, ec);
    if (ec) {
      Fail(true);
      return Finish(false);
    }
    Start(up_);
    Start(down_);
  }

 private:
  struct Direction {
    bool upload;
    tcp::socket* from;
    tcp::socket* to;
    std::vector<uint8_t> pending;  // read ahead by the streams before relaying began
    Pipe pipe;
    size_t in_pipe = 0;
    bool tried = false;  // the first, speculative turn is over
    bool moved = false;  // some byte went through the pipe
  };

  void Start(Direction& d) {
    if (d.pending.empty()) return Move(d);
    auto self = shared_from_this();
    Count(d.upload, d.pending.size());
    asio::async_write(*d.to, asio::buffer(d.pending), [self, &d](error_code ec, size_t) {
      std::vector<uint8_t>().swap(d.pending);
      if (ec || self->aborted()) return self->Fail(d.upload);
      self->Move(d);
    });
  }

  // A pipe still holding bytes (the relay failed half-way) is closed; an empty one is kept for reuse.
  static void ClosePipe(Direction& d) {
    if (d.in_pipe == 0)
      PipePool::OfThisThread().Give(d.pipe);
    else
      PipePool::Close(d.pipe);
  }

  // Moves bytes until the source has none or the destination is full, then waits for the socket.
  void Move(Direction& d) {
    if (aborted()) return Finish(d.upload);
    BlockSigpipeOnThisThread();
    for (int turn = 0; turn < kSplicesPerTurn; ++turn) {
      if (d.in_pipe == 0) {
        if (d.pipe.r < 0) {
          // Wait for the first byte before taking a pipe: idle connections hold none. The first turn
          // tries at once, with a pooled pipe it hands back when nothing came: a flow's first bytes
          // are often there already (a server that speaks first), and then no wait is needed.
          if (!waited_[d.upload] && d.tried) return WaitFor(d, tcp::socket::wait_read);
          d.tried = true;
          if (!PipePool::OfThisThread().Take(d.pipe)) return Fail(d.upload);
        }
        waited_[d.upload] = false;
        ssize_t n =
            ::splice(d.from->native_handle(), nullptr, d.pipe.w, nullptr, kMove, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0) return ReadEnded(d);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) return Fail(d.upload);
          if (!d.moved) PipePool::OfThisThread().Give(d.pipe);
          return WaitFor(d, tcp::socket::wait_read);
        }
        d.moved = true;
        Count(d.upload, static_cast<size_t>(n));
        d.in_pipe = static_cast<size_t>(n);
        if (n >= d.pipe.size && d.pipe.size < kLargePipe)
          d.pipe.size = std::max(d.pipe.size, ::fcntl(d.pipe.w, F_SETPIPE_SZ, kLargePipe));
      }
      ssize_t w =
          ::splice(d.pipe.r, nullptr, d.to->native_handle(), nullptr, d.in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return WaitFor(d, tcp::socket::wait_write);
        return Fail(d.upload);
      }
      d.in_pipe -= static_cast<size_t>(w);
    }
    auto self = shared_from_this();
    asio::post(client().executor(), [self, &d] { self->Move(d); });
  }

  void WaitFor(Direction& d, tcp::socket::wait_type what) {
    auto self = shared_from_this();
    tcp::socket& s = what == tcp::socket::wait_read ? *d.from : *d.to;
    s.async_wait(what, [self, &d, what](error_code ec) {
      if (ec || self->aborted()) return self->Fail(d.upload);
      if (what == tcp::socket::wait_read) self->waited_[d.upload] = true;
      self->Move(d);
    });
  }

  void ReadEnded(Direction& d) {
    error_code ec;
    d.to->shutdown(tcp::socket::shutdown_send, ec);
    ClosePipe(d);
    Finish(d.upload);
  }

  void Released() override {
    for (Direction* x : {&up_, &down_}) ClosePipe(*x);
  }

  Direction up_, down_;
  bool waited_[2] = {false, false};
};

}  // namespace

bool KernelRelayAvailable() { return true; }

void StartKernelRelay(std::unique_ptr<Stream> client, tcp::socket& client_socket, std::vector<uint8_t> upload,
                      std::unique_ptr<Stream> remote, tcp::socket& remote_socket, std::vector<uint8_t> download,
                      std::shared_ptr<TrackedConnection> track, std::function<void()> on_done) {
  std::make_shared<SpliceRelay>(std::move(client), client_socket, std::move(upload), std::move(remote), remote_socket,
                                std::move(download), std::move(track), std::move(on_done))
      ->Run();
}

}  // namespace corvex
