/*
 * Runs small loopback servers in the background for tests. In each, one thread runs an io_context
 * that accepts or receives, while TCP clients get blocking reads and writes on threads of their
 * own. Constructors bind and queue the first operation before they start that thread, so the port
 * is known on return and run() has work to wait for. Handlers hold a plain pointer to the Impl, so
 * destructors stop the io_context and join its thread before anything is freed. The helpers at the
 * end run shell commands and prepare configurations and ports.
 */
#include "servers.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "dns/message.h"

namespace corvex::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

// Test servers serve each TCP client on a blocking thread of its own. Those threads use the server,
// so the server ends them (by shutting their sockets down) and joins them before it goes.
class ConnectionThreads {
 public:
  // The socket is shared between the thread and the list, so EndAll can reach it while the thread
  // is blocked in a read. Entries leave the list only in EndAll.
  template <typename Serve>
  void Start(tcp::socket s, Serve serve) {
    auto sock = std::make_shared<tcp::socket>(std::move(s));
    std::lock_guard lock(mu_);
    live_.emplace_back(sock, std::thread([sock, serve = std::move(serve)]() mutable { serve(*sock); }));
  }
  void EndAll() {
    std::lock_guard lock(mu_);
    for (auto& [sock, thread] : live_) {
      error_code ignore;
      // Shutting down wakes a thread blocked on the socket, so the join below can finish. An error
      // here only means that the client had already gone.
      sock->shutdown(tcp::socket::shutdown_both, ignore);
      thread.join();
    }
    live_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::shared_ptr<tcp::socket>, std::thread>> live_;
};

// --- HTTP --------------------------------------------------------------------------------------
struct HttpServer::Impl {
  // Declared first so that it is destroyed last, after the acceptor and the sockets that use it.
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  ConnectionThreads conns;
  std::atomic<int>* requests = nullptr;

  // One accept is pending at a time and each success queues the next; an error ends the chain.
  void Accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return;
      conns.Start(std::move(s), [this](tcp::socket& c) { Serve(c); });
      Accept();
    });
  }

  // Blocking, one thread per connection: simple and plenty for tests.
  void Serve(tcp::socket& s) {
    std::string buf;
    for (;;) {
      // Bytes read past the end of one request stay in buf, so a pipelined request is answered
      // before the socket is read again.
      auto end = buf.find("\r\n\r\n");
      while (end == std::string::npos) {
        std::array<char, 4096> chunk;
        error_code ec;
        size_t n = s.read_some(asio::buffer(chunk), ec);
        if (ec) return;
        buf.append(chunk.data(), n);
        end = buf.find("\r\n\r\n");
      }
      std::string head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      requests->fetch_add(1);
      std::string lower = head;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t length = 0;
      // The name with its colon is 15 characters, so parsing starts at the value; stoul skips the
      // space and stops at the line end. Without this header the length stays 0.
      if (auto p = lower.find("content-length:"); p != std::string::npos) length = std::stoul(lower.substr(p + 15));
      if (lower.find("transfer-encoding: chunked") != std::string::npos) {
        // Only the simple bodies tests send: the raw chunked bytes, up to and including the last chunk.
        for (;;) {
          // The last chunk is 5 bytes long and must open the body or follow a line end. For
          // "5\r\nhello\r\n0\r\n\r\n" it is found at 10, which gives a length of 15.
          auto last = buf.find("0\r\n\r\n");
          if (last != std::string::npos && (last == 0 || buf.compare(last - 2, 2, "\r\n") == 0)) {
            length = last + 5;
            break;
          }
          std::array<char, 4096> chunk;
          error_code ec;
          size_t n = s.read_some(asio::buffer(chunk), ec);
          if (ec) return;
          buf.append(chunk.data(), n);
        }
      }
      // A chunked body is already complete in buf at this point, so this loop reads only for
      // Content-Length bodies.
      while (buf.size() < length) {
        std::array<char, 4096> chunk;
        error_code ec;
        size_t n = s.read_some(asio::buffer(chunk), ec);
        if (ec) return;
        buf.append(chunk.data(), n);
      }
      std::string body_in = buf.substr(0, length);
      // Removing the body leaves the next request at the start of buf, where the search above
      // expects it.
      buf.erase(0, length);
      // Keeps what lies between the first two spaces: "GET /a HTTP/1.1" gives "/a".
      std::string path = head.substr(head.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      std::string body =
          head.rfind("POST", 0) == 0 ? "posted " + std::to_string(length) + " bytes: " + body_in : "hello from " + path;
      bool close = lower.find("connection: close") != std::string::npos;
      // The length tells a client where the body ends while the connection stays open.
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                         (close ? "Connection: close\r\n" : "") + "\r\n" + body;
      error_code ec;
      asio::write(s, asio::buffer(resp), ec);
      if (ec || close) return;
    }
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->requests = &requests_;
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpServer::~HttpServer() {
  impl_->io.stop();
  impl_->thread.join();
  // The accepting thread has been joined, so no connection can be added after the list is emptied.
  impl_->conns.EndAll();
}

// --- UDP echo ----------------------------------------------------------------------------------
struct UdpEcho::Impl {
  asio::io_context io;
  udp::socket socket{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::array<char, 65536> buf;
  udp::endpoint from;
  std::thread thread;
  void Receive() {
    // One buffer and one sender address are enough, because the reply is sent before the next
    // receive may overwrite them.
    socket.async_receive_from(asio::buffer(buf), from, [this](error_code ec, size_t n) {
      if (ec) return;
      error_code ignore;
      socket.send_to(asio::buffer(buf.data(), n), from, 0, ignore);
      Receive();
    });
  }
};

UdpEcho::UdpEcho() : impl_(std::make_unique<Impl>()) {
  port_ = impl_->socket.local_endpoint().port();
  impl_->Receive();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

UdpEcho::~UdpEcho() {
  impl_->io.stop();
  impl_->thread.join();
}

// --- DNS ---------------------------------------------------------------------------------------
struct DnsServer::Impl {
  asio::io_context io;
  udp::socket socket{io};
  std::unique_ptr<tcp::acceptor> acceptor;
  std::map<std::string, std::string> records;
  std::atomic<int>* queries = nullptr;
  std::array<uint8_t, 4096> buf;
  udp::endpoint from;
  std::thread thread;
  ConnectionThreads conns;

  // Runs on the io_context thread for UDP and on connection threads for TCP, possibly at once.
  // That works without a lock because records stays unchanged after the constructor and the
  // counter is atomic. A query that cannot be parsed is still counted and yields an empty answer,
  // which UDP drops and TCP sends as a zero length.
  std::vector<uint8_t> Answer(std::span<const uint8_t> q) {
    queries->fetch_add(1);
    auto question = dns::ParseQuestion(q);
    if (!question) return {};
    auto it = records.find(question->name);
    if (it == records.end()) return dns::BuildResponse(*question, dns::kRcodeNxDomain, {}, 0);
    return dns::BuildResponse(*question, dns::kRcodeNoError, {asio::ip::make_address(it->second)}, 30);
  }
  void Receive() {
    socket.async_receive_from(asio::buffer(buf), from, [this](error_code ec, size_t n) {
      if (ec) return;
      auto a = Answer({buf.data(), n});
      error_code ignore;
      if (!a.empty()) socket.send_to(asio::buffer(a), from, 0, ignore);
      Receive();
    });
  }
  void Accept() {
    acceptor->async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return;
      conns.Start(std::move(s), [this](tcp::socket& s) {
        for (;;) {
          uint8_t len[2];
          error_code e;
          asio::read(s, asio::buffer(len), e);
          if (e) return;
          // DNS over TCP puts a two-byte length, high byte first, before each message: 0x01 0x02
          // means 258 bytes. The loop takes further queries on the same connection until a read or
          // write fails.
          std::vector<uint8_t> q((len[0] << 8) | len[1]);
          asio::read(s, asio::buffer(q), e);
          if (e) return;
          auto a = Answer(q);
          uint8_t out_len[2] = {static_cast<uint8_t>(a.size() >> 8), static_cast<uint8_t>(a.size())};
          asio::write(s, std::array<asio::const_buffer, 2>{asio::buffer(out_len), asio::buffer(a)}, e);
          if (e) return;
        }
      });
      Accept();
    });
  }
};

DnsServer::DnsServer(std::map<std::string, std::string> a_records) : impl_(std::make_unique<Impl>()) {
  impl_->records = std::move(a_records);
  impl_->queries = &queries_;
  // UDP and TCP share one port number, so tests can name a single port for both transports. The
  // kernel picks the UDP port; its TCP twin may be taken by some other test's connection, so retry.
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // Attempts run from 0 to 50, so the 51st failure throws.
  for (int attempt = 0;; ++attempt) {
    // The new socket is bound before the assignment closes the old one, so a retry cannot be given
    // the port that just failed.
    impl_->socket = udp::socket(impl_->io, udp::endpoint(loopback, 0));
    port_ = impl_->socket.local_endpoint().port();
    auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
    error_code ec;
    acceptor->open(tcp::v4(), ec);
    // Lets the bind succeed while old connections on this port linger in TIME_WAIT.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(tcp::endpoint(loopback, port_), ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      impl_->acceptor = std::move(acceptor);
      break;
    }
    if (attempt == 50) throw boost::system::system_error(ec, "DNS test server: no port free for UDP and TCP");
  }
  impl_->Receive();
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

DnsServer::~DnsServer() {
  impl_->io.stop();
  impl_->thread.join();
  impl_->conns.EndAll();
}

// --- helpers -----------------------------------------------------------------------------------
CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen(command.c_str(), "r");
  // When the shell cannot be started, the result keeps its default exit code of -1 and empty
  // output.
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int status = ::pclose(p);
  // An exit with 3 gives 3; a shell ended by a signal has no exit code and gives -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The extra text is pasted in after a comma, so it must be bare JSON members without outer braces,
// such as "route":{}. An empty string adds no comma, which keeps the document valid.
std::string MixedDocument(uint16_t port, const std::string& extra) {
  return R"({"log":{"level":"warn"},"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":)" +
         std::to_string(port) + R"(}],"outbounds":[{"type":"direct","tag":"direct"}])" +
         (extra.empty() ? "" : "," + extra) + "}";
}

uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The acceptor closes on return, so another process may take the port before the caller binds
  // it.
  return a.local_endpoint().port();
}

}  // namespace corvex::testing
