// A ControlView over a real io_context, a real tracker and log hub, with outbounds that dial plain TCP
// on loopback; plus small blocking HTTP and WebSocket clients for the tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "clashapi/server.h"
#include "engine/asio_stream.h"
#include "engine/control.h"

namespace corvex::clashapi::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Gives the API tests both ends of the wire: a control view with fixed outbounds and rules to
// serve from, and blocking clients to query the server with. ApiFixture starts the server over a
// FakeView, and a test then calls Fetch, Get or WsClient on its port. A dial made through the view
// is recorded by tag and, for the two tags it lists, becomes a real TCP connection, for which
// TinyHttp can be the far end. FakeView and TinyHttp run their handlers on threads of their own,
// so what tests read back from them is kept under a mutex.
class FakeView : public ControlView {
 public:
  // The work guard keeps run() from returning while no handler is pending. With two threads,
  // handlers on this io_context may run in parallel.
  FakeView() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The threads are joined before any member is destroyed, because their handlers may still use
  // them; stop() abandons handlers that have not run yet.
  ~FakeView() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::vector<OutboundInfo> Outbounds() const override { return {{"direct", "Direct"}, {"wg ep", "WireGuard"}}; }
  std::string FinalOutbound() const override { return "direct"; }
  // The tag is recorded before it is checked, so Dialed() also lists refused dials. `dest.ip` must
  // hold an address: it is dereferenced unchecked, and no name is resolved here.
  void DialThrough(const std::string& tag, const Destination& dest, Executor ex, DialHandler handler) override {
    {
      std::lock_guard lk(mu_);
      dialed_.push_back(tag);
    }
    if (tag != "direct" && tag != "wg ep") {
      // Posted rather than called directly, so the handler never runs inside DialThrough, just as
      // with a real connect.
      asio::post(ex, [handler] { handler(asio::error::host_not_found, nullptr); });
      return;
    }
    auto sock = std::make_shared<tcp::socket>(ex);
    // The lambda's copy of `sock` keeps the socket alive until the connect ends; on success the
    // socket is moved into the stream.
    sock->async_connect(tcp::endpoint(*dest.ip, dest.port), [sock, handler](boost::system::error_code ec) {
      if (ec) return handler(ec, nullptr);
      handler(ec, std::make_unique<TcpStream>(std::move(*sock)));
    });
  }
  Tracker& tracker() override { return connections; }
  std::vector<RuleInfo> Rules() const override {
    return {{"ProcessName", "game.exe", "wg-ep"}, {"Match", "", "direct"}};
  }
  LogHub& log() override { return logs; }
  asio::io_context& io() override { return io_; }

  Tracker connections;
  LogHub logs;
  std::vector<std::string> Dialed() {
    std::lock_guard lk(mu_);
    return dialed_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> dialed_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// An unused loopback port (bound to 0, then released).
inline uint16_t FreePort() {
  // The acceptor closes on return, so another process could take the port before the caller binds
  // it.
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

struct Answer {
  unsigned status = 0;
  http::fields headers;
  std::string body;
  // Parsing does not throw: a malformed body gives a discarded value, which a test can check with
  // is_discarded().
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One request on a fresh connection; status 0 when the exchange failed.
inline Answer Fetch(uint16_t port, http::verb method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = "") {
  asio::io_context io;
  beast::tcp_stream s(io);
  s.expires_after(std::chrono::seconds(10));
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // set() replaces a field of the same name, so a caller can override Host, and of two equal names
  // in `headers` the last wins.
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  http::write(s, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res, ec);
  if (ec) return {};
  Answer a;
  a.status = res.result_int();
  // A header the server repeats keeps only its last value here.
  for (auto& f : res) a.headers.set(f.name_string(), f.value());
  a.body = res.body();
  return a;
}

inline Answer Get(uint16_t port, const std::string& target,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Fetch(port, http::verb::get, target, std::move(headers));
}

// A WebSocket client with a 10-second limit on every step.
class WsClient {
 public:
  WsClient() : ws_(io_) {}
  bool Open(uint16_t port, const std::string& target) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    ws_.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    return !ec;
  }
  // The next text message, or nothing once the connection failed or closed.
  std::optional<std::string> Next() {
    beast::flat_buffer buf;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
};

// A loopback HTTP server for delay tests: answers every request with `answer` and records the request.
// Given a certificate and key (PEM files) it speaks HTTPS instead.
class TinyHttp {
 public:
  // `answer` is sent as it stands, so it must be a complete HTTP response with status line and
  // headers. The first accept is queued before the thread starts; otherwise run() would find no
  // work and return at once.
  explicit TinyHttp(std::string answer, const std::string& cert = "", const std::string& key = "")
      : answer_(std::move(answer)), acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (!cert.empty()) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(cert);
      tls_->use_private_key_file(key, asio::ssl::context::pem);
    }
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TinyHttp() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }
  std::string last_request() {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  void Accept() {
    acc_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      if (!tls_) {
        Serve(std::make_shared<tcp::socket>(std::move(s)));
      } else {
        auto t = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(s), *tls_);
        t->async_handshake(asio::ssl::stream_base::server, [this, t](boost::system::error_code hec) {
          if (!hec) Serve(t);
        });
      }
      // Re-armed without waiting for the handshake or the request, so a slow or failed client does
      // not hold up the next one.
      Accept();
    });
  }
  // Serves one request per connection, over plain TCP or TLS alike. The handlers hold the last
  // references to `sp`, so the connection closes once the answer is written.
  template <class Socket>
  void Serve(std::shared_ptr<Socket> sp) {
    auto buf = std::make_shared<std::string>();
    // Reading stops once the blank line after the headers has arrived; body bytes are recorded
    // only if they came in with it.
    asio::async_read_until(*sp, asio::dynamic_buffer(*buf), "\r\n\r\n",
                           [this, sp, buf](boost::system::error_code rec, size_t) {
                             if (rec) return;
                             {
                               std::lock_guard lk(mu_);
                               // Stored before the answer is written, so a test that has received
                               // the answer finds its request in last_request().
                               last_ = *buf;
                             }
                             asio::async_write(*sp, asio::buffer(answer_), [sp](boost::system::error_code, size_t) {});
                           });
  }
  std::string answer_;
  // Must stay declared before `acc_`, which is constructed on it.
  asio::io_context io_;
  std::optional<asio::ssl::context> tls_;
  tcp::acceptor acc_;
  std::thread thread_;
  std::mutex mu_;
  std::string last_;
};

// The API server on a fresh loopback port, started; closed at the end of the test.
class ApiFixture : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this function only; the calling test goes on unless it checks for
  // the failure itself.
  void StartServer(const std::string& secret = "", const std::string& external_ui = "") {
    port = FreePort();
    ClashApiOptions o;
    o.external_controller = "127.0.0.1:" + std::to_string(port);
    o.secret = secret;
    o.external_ui = external_ui;
    auto made = MakeClashApiServer(view, o);
    ASSERT_TRUE(made.ok()) << made.error().message;
    server = made.take();
    auto st = server->Start();
    ASSERT_TRUE(st.ok()) << st.message();
  }
  void TearDown() override {
    // `server` is null when the test never started one or when making it failed.
    if (server) server->Close();
  }

  // Declared before `server`, so it is destroyed after it.
  FakeView view;
  std::unique_ptr<Service> server;
  uint16_t port = 0;
};

}  // namespace corvex::clashapi::testing
