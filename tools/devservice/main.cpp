// zt-devservice: serves the remote service's API on a loopback port for tests and the demo.
//
//   zt-devservice [--config FILE] [--listen ADDR] [--port N] [--port-file FILE] [--relay-cmd "CMD ARGS"]
//                 [--relay-public-key KEY] [--relay-host HOST] [--relay-port N] [--relay-pool CIDR]
//                 [--tls-cert PEM --tls-key PEM] [--max-skew SECONDS] [--release-key PEM]
//
// One thread per connection; each request is read whole (bodies up to 8 MiB), handed to the Service and
// answered, honouring the delay and drop flags of injected faults. With a certificate it speaks TLS only.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "releasesign.h"
#include "service.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using devsvc::Config;

// The parser is told not to throw, so bad syntax shows up as a discarded value and gets its own
// message; wrong members are reported by parseConfig.
bool loadConfigFile(const std::string& path, Config& cfg, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  const auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) {
    error = path + ": not valid JSON";
    return false;
  }
  return devsvc::parseConfig(j, cfg, error);
}

// The relay flags take the values that `tools/relay/relay up` prints in its env file.
bool setRelayFlag(const std::string& flag, const std::string& value, Config& cfg) {
  // The first relay flag creates a relay with the defaults of Relay, so these flags also work
  // without a relay in the file; later ones change the same object.
  if (!cfg.relay) cfg.relay.emplace();
  devsvc::Relay& r = *cfg.relay;
  if (flag == "--relay-cmd")
    r.command = devsvc::splitCommand(value);
  else if (flag == "--relay-public-key")
    r.publicKey = value;
  else if (flag == "--relay-host")
    r.host = value;
  else if (flag == "--relay-port")
    r.port = std::stoll(value);
  else if (flag == "--relay-pool")
    r.addressPool = value;
  else
    return false;
  return true;
}

// Flags override the file; --config is read first wherever it stands.
bool parseFlags(int argc, char** argv, Config& cfg, std::string& error) {
  // First pass: loads configuration files only, so that the second pass writes over their values
  // whatever the order on the command line.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--config" && !loadConfigFile(argv[i + 1], cfg, error)) return false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Every flag takes a value, so a flag in last place is always an error.
    if (i + 1 >= argc) {
      error = "missing value for " + flag;
      return false;
    }
    // Steps over the value, so a value that begins with "--" is not taken for a flag in this pass.
    const std::string value = argv[++i];
    if (flag == "--config") continue;
    if (flag == "--listen")
      cfg.listen = value;
    else if (flag == "--port")
      cfg.port = static_cast<std::uint16_t>(std::stoi(value));
    else if (flag == "--port-file")
      cfg.portFile = value;
    else if (flag == "--tls-cert")
      cfg.tlsCert = value;
    else if (flag == "--tls-key")
      cfg.tlsKey = value;
    else if (flag == "--max-skew")
      cfg.maxSkewSec = std::stoll(value);
    else if (flag == "--release-key") {
      // Does not create a release, unlike the relay flags: a key alone has no version or file to
      // sign. The file has been loaded by now, so the position of the flag does not matter.
      if (!cfg.release) {
        error = "--release-key needs a release in the configuration";
        return false;
      }
      cfg.release->signingKey = value;
    } else if (flag.rfind("--relay-", 0) == 0) {
      if (!setRelayFlag(flag, value, cfg)) {
        error = "unknown flag " + flag;
        return false;
      }
    } else {
      error = "unknown flag " + flag;
      return false;
    }
  }
  return true;
}

// Header names are stored in lower case, so lookups must use lower case too. When a name is
// repeated, the last value wins.
devsvc::Request toRequest(const http::request<http::string_body>& msg, bool loopback) {
  devsvc::Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  for (const auto& field : msg) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(field.value());
  }
  r.body = msg.body();
  r.fromLoopback = loopback;
  return r;
}

// The extra headers are set after the server and content type fields, so they replace those on a
// clash. prepare_payload comes last because it derives Content-Length from the finished body.
http::response<http::string_body> toMessage(const devsvc::Response& resp, unsigned version, bool keepAlive) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(resp.status));
  res.set(http::field::server, "zt-devservice");
  res.set(http::field::content_type, resp.contentType);
  for (const auto& [name, value] : resp.headers) res.set(name, value);
  res.body() = resp.body;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

// Serves one connection until it ends. `stream` carries the HTTP data, while `raw` is the socket
// below it, used for the peer address and for closing; without TLS both are the same object.
template <class Stream>
void serve(Stream& stream, tcp::socket& raw, devsvc::Service& svc) {
  beast::error_code ec;
  const auto peer = raw.remote_endpoint(ec);
  // If the peer address cannot be read, the connection counts as not loopback and the control
  // paths stay closed to it.
  const bool loopback = !ec && peer.address().is_loopback();
  // Lives across the loop because a read may take in the start of the next request; a buffer per
  // request would lose those bytes. The parser is the opposite: it serves one message and is made
  // anew each time.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(8 << 20);  // room for test faults with oversized bodies
    http::read(stream, buf, parser, ec);
    if (ec) return;
    const auto& msg = parser.get();
    const devsvc::Response resp = svc.handle(toRequest(msg, loopback));
    // Sleeps in this connection's own thread, so other connections are not delayed.
    if (resp.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(resp.delayMs));
    if (resp.drop) {
      // Closes the socket below any TLS layer without writing a response, so the client sees the
      // connection end with no answer.
      raw.shutdown(tcp::socket::shutdown_both, ec);
      raw.close(ec);
      return;
    }
    http::write(stream, toMessage(resp, msg.version(), msg.keep_alive()), ec);
    if (ec || !msg.keep_alive()) break;
  }
  // Ends the sending side, so the client sees the end of the stream after the last response.
  raw.shutdown(tcp::socket::shutdown_send, ec);
}

// Thread body of one connection. It owns the socket, which closes when the function returns; a
// null `tls` selects plain HTTP.
void session(tcp::socket sock, devsvc::Service& svc, asio::ssl::context* tls) {
  // A silent peer must not hold its thread for ever.
  timeval tv{30, 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!tls) {
    serve(sock, sock, svc);
    return;
  }
  // The TLS stream holds a reference to `sock`, so the socket must be declared first and outlive
  // it.
  asio::ssl::stream<tcp::socket&> stream(sock, *tls);
  beast::error_code ec;
  stream.handshake(asio::ssl::stream_base::server, ec);
  // A failed handshake just ends this session; the service keeps running.
  if (!ec) serve(stream, sock, svc);
}

// Writes a temporary file beside the target and renames it, so a script waiting for the port file
// does not find it empty or half written.
bool writePortFile(const std::string& path, std::uint16_t port) {
  const std::string tmp = path + ".tmp";
  {
    // The inner block closes the file, and so flushes it, before the rename.
    std::ofstream out(tmp);
    if (!(out << port << "\n")) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

// Returns only when the start fails; after that the accept loop runs until the process ends.
int run(const Config& cfg) {
  asio::io_context ioc;
  const auto addr = asio::ip::make_address(cfg.listen);
  if (!addr.is_loopback()) {
    std::cerr << "zt-devservice: refusing to listen on a non-loopback address " << cfg.listen << "\n";
    return 2;
  }
  std::unique_ptr<asio::ssl::context> tls;
  if (!cfg.tlsCert.empty()) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(cfg.tlsCert);
    tls->use_private_key_file(cfg.tlsKey, asio::ssl::context::pem);
  }
  std::string releaseKey;
  // The public key is derived before the port is opened, so an unusable signing key stops the
  // start with code 2.
  if (cfg.release && !cfg.release->signingKey.empty()) {
    std::string error;
    releaseKey = devsvc::ed25519PublicKey(cfg.release->signingKey, error);
    if (releaseKey.empty()) {
      std::cerr << "zt-devservice: " << error << "\n";
      return 2;
    }
  }
  // This constructor opens, binds and listens, and throws if the port is taken. With port 0 the
  // system picks a free one, so the real number is read back from the socket.
  tcp::acceptor acceptor(ioc, {addr, cfg.port});
  const std::uint16_t port = acceptor.local_endpoint().port();
  // Written after listening has begun, so whoever reads the file can connect at once; early
  // connections wait in the queue until the loop accepts them.
  if (!cfg.portFile.empty() && !writePortFile(cfg.portFile, port)) {
    std::cerr << "zt-devservice: cannot write " << cfg.portFile << "\n";
    return 1;
  }
  std::cout << "zt-devservice listening on " << (tls ? "https" : "http") << "://" << cfg.listen << ":" << port
            << std::endl;
  if (!releaseKey.empty()) std::cout << "zt-devservice: release records signed, public key " << releaseKey << std::endl;
  // Shared by all connection threads by reference. The threads are detached, which works because
  // this frame, with `svc` and `tls`, is not left once the loop has started.
  devsvc::Service svc(cfg);
  for (;;) {
    tcp::socket sock(ioc);
    beast::error_code ec;
    acceptor.accept(sock, ec);
    // A failed accept is dropped and the loop goes on with a new socket.
    if (ec) continue;
    std::thread(session, std::move(sock), std::ref(svc), tls.get()).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // With the signal ignored, writing to a connection the peer has closed gives an error code,
  // which `serve` handles, and does not end the process.
  signal(SIGPIPE, SIG_IGN);
  Config cfg;
  std::string error;
  try {
    // Exit code 2 stands for bad flags or configuration. Exceptions, such as a non-numeric port or
    // a failed bind, end below with code 1.
    if (!parseFlags(argc, argv, cfg, error)) {
      std::cerr << "zt-devservice: " << error << "\n";
      return 2;
    }
    return run(cfg);
  } catch (const std::exception& e) {
    std::cerr << "zt-devservice: " << e.what() << "\n";
    return 1;
  }
}
