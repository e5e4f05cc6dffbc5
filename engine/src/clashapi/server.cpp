// The API server as an engine service: a loopback acceptor on the engine's io_context handing each
// connection to a session on its own strand.
#include "clashapi/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <future>

#include "clashapi/session.h"
#include "clashapi/ui_files.h"
#include "clashapi/urlparts.h"

namespace corvex {
namespace clashapi {
namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// "127.0.0.1:9090", "[::1]:9090", "localhost:9090"; an empty host means 127.0.0.1. Anything that is not
// loopback is refused: the API hands out control of the engine and must not be reachable from outside.
Result<tcp::endpoint> ListenEndpoint(const std::string& controller) {
  auto hp = SplitHostPort(controller);
  if (!hp || controller.find(':') == std::string::npos)
    return Error::Make("clash api: bad external_controller \"{}\"", controller);
  std::string host = hp->host.empty() || hp->host == "localhost" ? "127.0.0.1" : hp->host;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec || !addr.is_loopback())
    return Error::Make("clash api: external_controller {} is not a loopback address", controller);
  return tcp::endpoint(addr, hp->port);
}

// Accepts until the acceptor closes. Holds only shared state, so a handler that runs after the server
// object is gone touches nothing freed.
void AcceptLoop(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<ServerShared> shared) {
  acc->async_accept(
      asio::make_strand(shared->state.view.io()), [acc, shared](boost::system::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acc->is_open()) return;
        if (!ec) return ServeConnection(shared, std::move(socket)), AcceptLoop(acc, shared);
        // Out of descriptors or similar: pause instead of spinning.
        auto timer = std::make_shared<asio::steady_timer>(acc->get_executor(), std::chrono::milliseconds(100));
        timer->async_wait([acc, shared, timer](boost::system::error_code) {
          if (acc->is_open()) AcceptLoop(acc, shared);
        });
      });
}

class ClashApiServer : public Service {
 public:
  ClashApiServer(ControlView& view, const ClashApiOptions& options)
      : options_(options), shared_(std::make_shared<ServerShared>(view)) {}
  ~ClashApiServer() override { Close(); }

  Status Start() override {
    auto ep = ListenEndpoint(options_.external_controller);
    if (!ep.ok()) return ep.error();
    auto hp = SplitHostPort(options_.external_controller);
    shared_->guard = GuardConfig{hp ? hp->host : "", ep->port(), options_.secret};
    if (!options_.external_ui.empty()) {
      auto ui = ResolveUiRoot(options_.external_ui);
      if (!ui.error.empty()) return Error::Make("clash api: {}", ui.error);
      shared_->ui_root = ui.dir;
    }
    acceptor_ = std::make_shared<tcp::acceptor>(asio::make_strand(shared_->state.view.io()));
    boost::system::error_code ec;
    acceptor_->open(ep->protocol(), ec);
    if (!ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_->bind(*ep, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor_.reset();
      return Error::Make("clash api: listen {}: {}", options_.external_controller, ec.message());
    }
    AcceptLoop(acceptor_, shared_);
    return {};
  }

  void Close() override {
    if (!acceptor_) return;
    auto& io = shared_->state.view.io();
    // The acceptor belongs to its strand; close it there unless no thread is left to run it.
    if (io.stopped() || io.get_executor().running_in_this_thread()) {
      boost::system::error_code ec;
      acceptor_->close(ec);
    } else {
      auto closed = std::make_shared<std::promise<void>>();
      auto done = closed->get_future();
      asio::post(acceptor_->get_executor(), [acc = acceptor_, closed] {
        boost::system::error_code ec;
        acc->close(ec);
        closed->set_value();
      });
      done.wait_for(std::chrono::seconds(2));
    }
    shared_->sessions.CloseAll();
    acceptor_.reset();
  }

 private:
  ClashApiOptions options_;
  std::shared_ptr<ServerShared> shared_;
  std::shared_ptr<tcp::acceptor> acceptor_;
};

}  // namespace
}  // namespace clashapi

Result<std::unique_ptr<Service>> MakeClashApiServer(ControlView& view, const ClashApiOptions& options) {
  if (auto ep = clashapi::ListenEndpoint(options.external_controller); !ep.ok()) return ep.error();
  return std::unique_ptr<Service>(std::make_unique<clashapi::ClashApiServer>(view, options));
}

}  // namespace corvex
