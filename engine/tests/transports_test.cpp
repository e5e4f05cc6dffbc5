// The UDP DNS client against a hostile server on loopback: answers that do not carry the query's id
// and question are not believed.
#include <corvex/engine.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "dns/message.h"
#include "servers.h"

namespace corvex {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Answers every A query three times: first with a wrong id, then with the right id for another name,
// both pointing at 127.0.0.2 (where nothing listens), and last the true answer, 127.0.0.1. AAAA
// queries get an empty answer. Records the ids it saw.
class SpoofingDns {
 public:
  SpoofingDns() : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~SpoofingDns() {
    stop_ = true;
    boost::system::error_code ec;
    socket_.send_to(asio::buffer("x", 1), socket_.local_endpoint(), 0, ec);  // wakes the loop
    thread_.join();
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  std::vector<uint16_t> ids() {
    std::lock_guard lk(mu_);
    return ids_;
  }

 private:
  void Serve() {
    std::vector<uint8_t> buf(4096);
    while (!stop_) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec || stop_) return;
      auto q = dns::ParseQuestion(std::span<const uint8_t>(buf.data(), n));
      if (!q) continue;
      {
        std::lock_guard lk(mu_);
        ids_.push_back(q->id);
      }
      if (q->qtype != dns::kTypeA) {
        Send(dns::BuildResponse(*q, dns::kRcodeNoError, {}, 60), from);
        continue;
      }
      auto decoy = asio::ip::make_address("127.0.0.2");
      dns::Question wrong_id = *q;
      wrong_id.id = static_cast<uint16_t>(q->id + 1);
      Send(dns::BuildResponse(wrong_id, dns::kRcodeNoError, {decoy}, 60), from);
      dns::Question wrong_name = *q;
      wrong_name.name = "other.test";
      Send(dns::BuildResponse(wrong_name, dns::kRcodeNoError, {decoy}, 60), from);
      Send(dns::BuildResponse(*q, dns::kRcodeNoError, {asio::ip::make_address("127.0.0.1")}, 60), from);
    }
  }
  void Send(const std::vector<uint8_t>& msg, const udp::endpoint& to) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(msg), to, 0, ec);
  }

  asio::io_context io_;
  udp::socket socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<uint16_t> ids_;
};

TEST(UdpDns, BelievesOnlyAnswersToItsIdAndQuestion) {
  SpoofingDns dns;
  testing::HttpServer http;
  uint16_t port = testing::FreePort();
  static Registry reg = DefaultRegistry();
  auto o = ParseOptions(
      reg,
      testing::MixedDocument(
          port, fmt::format(R"("dns":{{"servers":[{{"type":"udp","tag":"d","server":"127.0.0.1","server_port":{}}}]}})",
                            dns.port())));
  ASSERT_TRUE(o.ok()) << o.error().message;
  auto e = Engine::Create(reg, std::move(o.value()));
  ASSERT_TRUE(e.ok()) << e.error().message;
  ASSERT_TRUE(e.value()->Start().ok());
  for (const char* name : {"web.test", "game.test", "cdn.test"}) {
    auto r = testing::RunCommand(
        fmt::format("curl -s --max-time 10 -x http://127.0.0.1:{} http://{}:{}/x", port, name, http.port()));
    EXPECT_EQ(r.output, "hello from /x") << name;
  }
  e.value()->Close();
  // Ids that count up from where the last query left off are guessable; these must not.
  auto ids = dns.ids();
  ASSERT_GE(ids.size(), 6u);
  int steps_of_one = 0;
  for (size_t i = 1; i < ids.size(); ++i) steps_of_one += static_cast<uint16_t>(ids[i] - ids[i - 1]) == 1;
  EXPECT_LT(steps_of_one, 2) << "ids look sequential";
  EXPECT_GE(std::set<uint16_t>(ids.begin(), ids.end()).size(), ids.size() - 1);
}

}  // namespace
}  // namespace corvex
