#include "probes.h"

#include <chrono>
#include <mutex>

#include "test_env.h"
#include "test_http_server.h"

using testing_http::Reply;
using testing_http::Request;
using testing_http::Server;

namespace {

class Probes : public deskcore_test::DataDirTest {
 protected:
  void clash_at(const Server& s) {
    env.set("ZDESK_CLASH_API", QString::fromStdString(s.base()));
    desk::reload_settings();
  }
  // Starts from default addresses and replaces the whole set, so an address set by an earlier call
  // does not survive this one.
  void inbound_at(int port) {
    desk::FixedAddresses at;
    at.inbound_port = port;
    desk::set_fixed_addresses_for_tests(at);
  }
  void chan_url(const QString& url) {
    env.set("ZDESK_DELAY_URL", url);
    desk::reload_settings();
  }
  // The addresses are set outside the fixture object, so they are put back to the defaults here;
  // otherwise the next test would inherit this one's port.
  void TearDown() override {
    desk::set_fixed_addresses_for_tests({});
    DataDirTest::TearDown();
  }
};

using Totals = std::pair<std::optional<qint64>, std::optional<qint64>>;

// A missing total counts as 0, but a total of the wrong type voids both: with uploadTotal "10" as
// a string, the valid downloadTotal 2 is dropped too. The value 5000000000 does not fit in 32 bits
// and guards the 64-bit path.
TEST_F(Probes, TrafficTotals) {
  struct Case {
    const char* body;
    Totals expected;
  };
  const Case cases[] = {
      {R"({"uploadTotal":10,"downloadTotal":5000000000,"connections":[]})", {10, 5000000000LL}},
      {R"({"uploadTotal":10})", {10, 0}},
      {R"({"uploadTotal":"10","downloadTotal":2})", {}},
      {R"([1,2])", {}},
      {R"(garbage)", {}},
  };
  for (const auto& c : cases) {
    // The 404 for other targets makes a wrong path show up as empty totals. The server lives for
    // one pass of the loop, so the captured c stays valid.
    Server s([&](const Request& r) { return r.target == "/connections" ? Reply{200, c.body} : Reply{404, "{}"}; });
    clash_at(s);
    EXPECT_EQ(desk::_clash_traffic_totals(), c.expected) << c.body;
  }
  // Nothing listens on this port, so the connection is refused; that must give the same empty pair
  // as an unusable answer.
  env.set("ZDESK_CLASH_API", QString("http://127.0.0.1:%1").arg(testing_http::unused_port()));
  desk::reload_settings();
  EXPECT_EQ(desk::_clash_traffic_totals(), Totals{});
}

// The first case puts zeta before alpha to catch a sorted result, which reading the names from a
// QJsonObject would give. Groups, DIRECT, the Reject entry and the non-object "odd" are left out,
// while "mid" without a type stays. Once ss-out or wg-server is present, other names are dropped:
// of ss-out, x and wg-server, x goes.
TEST_F(Probes, ProxyNamesKeepAnswerOrderAndPreferTheTunnel) {
  struct Case {
    const char* body;
    QStringList expected;
  };
  const Case cases[] = {
      {R"({"proxies":{"zeta":{"type":"WireGuard"},"GLOBAL":{"type":"Fallback"},"DIRECT":{"type":"Direct"},
          "alpha":{"type":"Shadowsocks"},"sel":{"type":"Selector"},"auto":{"type":"URLTest"},"odd":"x",
          "blk":{"type":"Reject"},"mid":{},"b":{"type":"Http"},"c":{"type":"Http"}}})",
       {"zeta", "alpha", "mid"}},
      {R"({"proxies":{"a":{"type":"Http"},"wg-server":{"type":"WireGuard"},"b":{"type":"Http"}}})", {"wg-server"}},
      {R"({"proxies":{"ss-out":{},"x":{},"wg-server":{}}})", {"ss-out", "wg-server"}},
      {R"({"proxies":[]})", {}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    Server s([&](const Request&) { return Reply{200, c.body}; });
    clash_at(s);
    EXPECT_EQ(desk::_clash_proxy_names(), c.expected) << c.body;
  }
}

TEST_F(Probes, DelayThroughTheClashApi) {
  chan_url("http://127.0.0.1:9/generate_204?a=b");
  Server s([](const Request& r) {
    if (r.target == "/proxies") return Reply{200, R"({"proxies":{"first":{},"second":{}}})"};
    if (r.target.find("/proxies/first/") == 0) return Reply{200, R"({"delay":12.5})"};
    if (r.target.find("/proxies/second/") == 0) return Reply{200, R"({"delay":37})"};
    return Reply{404, "{}"};
  });
  clash_at(s);
  // The fractional 12.5 of the first proxy is not taken, so the probe goes on to the second and
  // returns its 37. That makes three requests: the list, first, second.
  EXPECT_EQ(desk::_clash_delay(), 37);
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The probe address is expected in the query just as it was configured, with its own "?" and "="
  // not percent-encoded.
  EXPECT_EQ(reqs[1].target, "/proxies/first/delay?timeout=2000&url=http://127.0.0.1:9/generate_204?a=b");
  EXPECT_TRUE(reqs[1].header("authorization").empty());
}

TEST_F(Probes, ProxiedRequestThroughARealForwardProxy) {
  Server target([](const Request&) { return Reply{204, ""}; });
  Server proxy(Server::forward_proxy);
  auto ms = desk::proxy_request_delay_via(QString::fromStdString(proxy.base()),
                                          QString::fromStdString(target.base()) + "/generate_204", 4);
  ASSERT_TRUE(ms);
  EXPECT_GE(*ms, 0);
  Request seen = proxy.requests().at(0);
  // A client talking to a forward proxy sends the absolute URL as its target. Finding it here
  // shows that the request went through the proxy and not straight to the target.
  EXPECT_EQ(seen.target, target.base() + "/generate_204");
  EXPECT_EQ(seen.header("user-agent"), "Zintrail-Delay/1.0");
  EXPECT_EQ(seen.header("connection"), "close");
  EXPECT_EQ(target.requests().size(), 1u);

  // The proxy still works here and passes the 500 on, so the empty result comes from the target's
  // status alone.
  Server failing([](const Request&) { return Reply{500, "{}"}; });
  EXPECT_FALSE(desk::proxy_request_delay_via(QString::fromStdString(proxy.base()),
                                             QString::fromStdString(failing.base()) + "/", 4))
      << "an HTTP error status gives nothing";
  EXPECT_FALSE(desk::proxy_request_delay_via(QString("http://127.0.0.1:%1").arg(testing_http::unused_port()),
                                             QString::fromStdString(target.base()) + "/", 4))
      << "a refused proxy is no time-out";
}

// The limit is 1 second and the server holds its answer for 10000 ms. The call must return in
// under 4 seconds with a delay of at least 900 ms, so a stalled line shows as slow and not as
// unknown. The lower bound leaves room for timer inaccuracy.
TEST_F(Probes, ProxiedRequestTimeOutShowsAsHighDelay) {
  Server stuck([](const Request&) { return Reply{200, "{}", 10000}; });
  auto start = std::chrono::steady_clock::now();
  auto ms = desk::proxy_request_delay_via(QString::fromStdString(stuck.base()), "http://127.0.0.1:9/x", 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  ASSERT_TRUE(ms) << "a time-out is a delay, not nothing";
  EXPECT_GE(*ms, 900);
  EXPECT_LE(*ms, 99999);
}

TEST_F(Probes, DelayFallsBackToProxiedRequestThenToAConnect) {
  Server target([](const Request&) { return Reply{204, ""}; });
  chan_url(QString::fromStdString(target.base()) + "/generate_204");
  // A 500 on every clash request rules out the first route, so the delay has to come from the
  // request through the inbound.
  Server clash([](const Request&) { return Reply{500, "{}"}; });
  clash_at(clash);
  Server proxy(Server::forward_proxy);
  inbound_at(proxy.port());
  EXPECT_TRUE(desk::_clash_delay());
  EXPECT_EQ(target.requests().size(), 1u) << "the proxied request reached the target";

  Server refusing([](const Request&) { return Reply{502, "no"}; });  // listens, but proxies nothing
  inbound_at(refusing.port());
  auto connect_ms = desk::_clash_delay();
  ASSERT_TRUE(connect_ms) << "the TCP connect to the inbound is the last resort";
  EXPECT_GE(*connect_ms, 0);

  // With no listener the connect fails as well, and all three routes are used up.
  inbound_at(testing_http::unused_port());
  EXPECT_FALSE(desk::_clash_delay());
}

// This setting turns the order round: the inbound is tried first, and its success means the clash
// API is not asked at all.
TEST_F(Probes, LocalTestModeTriesTheProxiedRequestFirstAndNeverConnects) {
  env.set("ZDESK_LOCAL_CFG", "local.json");
  Server target([](const Request&) { return Reply{204, ""}; });
  chan_url(QString::fromStdString(target.base()) + "/generate_204");
  Server clash([](const Request&) { return Reply{200, R"({"proxies":{"wg-server":{}}})"}; });
  clash_at(clash);
  Server proxy(Server::forward_proxy);
  inbound_at(proxy.port());
  EXPECT_TRUE(desk::_clash_delay());
  EXPECT_TRUE(clash.requests().empty());

  // The inbound accepts connections, so a bare connect would succeed and yield a delay. The clash
  // server answers everything with its proxy list, which holds no delay, so that route cannot
  // supply one either.
  Server refusing([](const Request&) { return Reply{502, "no"}; });
  inbound_at(refusing.port());
  EXPECT_FALSE(desk::_clash_delay()) << "no connect fallback in local test mode";
}

// Missing, negative and unparsable values all show as 0. Fractions are cut and not rounded, so
// 12.9 gives 12, and a numeric string such as "17" is converted.
TEST_F(Probes, DisplayedDelay) {
  EXPECT_EQ(desk::_display_delay_ms(std::optional<int>{}), 0);
  EXPECT_EQ(desk::_display_delay_ms(std::optional<int>{-5}), 0);
  EXPECT_EQ(desk::_display_delay_ms(std::optional<int>{42}), 42);
  EXPECT_EQ(desk::_display_delay_ms(QVariant()), 0);
  EXPECT_EQ(desk::_display_delay_ms(QVariant(12.9)), 12);
  EXPECT_EQ(desk::_display_delay_ms(QVariant(-3)), 0);
  EXPECT_EQ(desk::_display_delay_ms(QVariant("17")), 17);
  EXPECT_EQ(desk::_display_delay_ms(QVariant("fast")), 0);
}

TEST_F(Probes, TestGameCheck) {
  EXPECT_TRUE(desk::_test_games_running().isEmpty()) << "off Windows the runner yields nothing";
  auto sample = [](const char* name, bool crlf) {
    QFile f(QString(ZT_SAMPLES_DIR) + "/" + name);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(f.readAll());
    return crlf ? text.replace("\n", "\r\n") : text;
  };
  // Each sample is tried with both line endings, because tasklist on Windows ends its lines with
  // CRLF.
  for (bool crlf : {false, true}) {
    EXPECT_TRUE(desk::tasklist_shows({0, sample("tasklist-found.txt", crlf), ""}, "Steam.exe"));
    // The output does list the process, but exit code 1 makes it count for nothing.
    EXPECT_FALSE(desk::tasklist_shows({1, sample("tasklist-found.txt", crlf), ""}, "steam.exe"));
    EXPECT_FALSE(desk::tasklist_shows({0, sample("tasklist-none.txt", crlf), ""}, "steam.exe"));
  }
}

}  // namespace

namespace {

// The engine API's secret comes from the backend; a new engine run's secret is asked for
// again after the first 401.
TEST_F(Probes, ClashCallsCarryTheSecretTheBackendTells) {
  std::mutex mu;
  std::string secret = "first-secret";
  auto current = [&] {
    std::lock_guard lock(mu);
    return secret;
  };
  Server backend([&](const Request&) { return Reply{200, R"({"success":true,"secret":")" + current() + "\"}"}; });
  Server clash([&](const Request& r) {
    if (r.header("authorization") != "Bearer " + current()) return Reply{401, R"({"message":"Unauthorized"})"};
    return Reply{200, R"({"downloadTotal":5,"uploadTotal":7})"};
  });
  env.set("ZDESK_API", QString::fromStdString(backend.base()));
  clash_at(clash);
  EXPECT_EQ(desk::_clash_traffic_totals(), (std::pair<std::optional<qint64>, std::optional<qint64>>{7, 5}));
  {
    std::lock_guard lock(mu);
    secret = "second-secret";
  }
  EXPECT_EQ(desk::_clash_traffic_totals(), (std::pair<std::optional<qint64>, std::optional<qint64>>{7, 5}));
  EXPECT_EQ(desk::_clash_traffic_totals(), (std::pair<std::optional<qint64>, std::optional<qint64>>{7, 5}));
  EXPECT_EQ(backend.requests().size(), 2u) << "asked once per secret, not once per call";
}

}  // namespace
