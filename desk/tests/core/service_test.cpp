/*
 * Tests the client's calls to the web service: token check, node list, game list and request
 * signing. A test starts a local server, makes it the service address with use(), calls the
 * client, then looks at the result, the requests received, the log and cache.json. Handlers
 * capture their answer by reference, so a test can change it between calls. Results are cached per
 * token in the test's data directory, so the order of calls matters: a second call may not reach
 * the server. After every test the fixture searches the files for kToken.
 */
#include "service.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <chrono>

#include "test_env.h"
#include "test_http_server.h"

using testing_http::Reply;
using testing_http::Request;
using testing_http::Server;

namespace {

// Distinctive enough that a hit in a file or the log can only come from the token itself.
const QString kToken = "tok-service-secret-5150";

class Service : public deskcore_test::DataDirTest {
 protected:
  void use(const Server& s) { set_base(QString::fromStdString(s.base())); }
  void set_base(const QString& base) {
    desk::FixedAddresses at;
    at.service_base = base;
    desk::set_fixed_addresses_for_tests(at);
  }
  // The search must run before the base class's TearDown(), while the test's files are still in
  // place. It looks for kToken only, not for the other tokens that some tests use.
  void TearDown() override {
    EXPECT_FALSE(all_files().contains(kToken.toUtf8())) << "the token never reaches a file or the log";
    desk::set_fixed_addresses_for_tests({});
    DataDirTest::TearDown();
  }
  int log_count(const QString& text) const { return static_cast<int>(log_text().count(text)); }
};

TEST_F(Service, VerifyTokenOutcomes) {
  Reply reply{200, R"({"email":"a@b.c","plan_id":1})"};
  Server s([&](const Request&) { return reply; });
  use(s);
  QJsonObject ok = desk::verify_token(kToken);
  EXPECT_EQ(ok, (QJsonObject{{"ok", true}, {"user", QJsonObject{{"email", "a@b.c"}, {"plan_id", 1}}}}));
  Request req = s.requests()[0];
  EXPECT_EQ(req.target, "/api/me");
  EXPECT_EQ(req.header("authorization"), "Bearer " + kToken.toStdString());
  EXPECT_EQ(req.header("user-agent"), "Zintrail/2.5");

  // When the server did answer, its status is handed on as "code", and callers can tell a
  // rejection from a broken connection.
  for (int status : {401, 403, 429, 500}) {
    reply = Reply{status, R"({"error":"no"})"};
    EXPECT_EQ(desk::verify_token(kToken),
              (QJsonObject{{"ok", false}, {"code", status}, {"error", QString("HTTP %1").arg(status)}}));
  }
  // These answers are not JSON, broken off, or held for 10000 ms against a limit of 0.5 s. None
  // yields a usable result, so "code" is absent even though the status given was 200.
  for (Reply broken : {Reply{200, "not json"}, Reply{200, "", 0, true}, Reply{200, "{}", 10000}}) {
    reply = broken;
    auto start = std::chrono::steady_clock::now();
    QJsonObject r = desk::verify_token(kToken, 0.5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(r.value("ok"), false);
    EXPECT_FALSE(r.contains("code")) << broken.body;
    EXPECT_FALSE(r.value("error").toString().isEmpty());
  }
}

// Three attempts have two pauses between them, 1.5 and 3.0 seconds, and none after the last, as
// there is nothing left to wait for. The pause function is passed in, so the test records the
// waits without spending them.
TEST_F(Service, RetryWaitsLongerEachTimeAndReturnsTheLastFailure) {
  set_base(QString("http://127.0.0.1:%1").arg(testing_http::unused_port()));
  std::vector<double> pauses;
  QJsonObject r = desk::verify_token_retry(kToken, 3, [&](double s) { pauses.push_back(s); });
  EXPECT_EQ(pauses, (std::vector<double>{1.5, 3.0}));
  EXPECT_EQ(r.value("ok"), false);
  EXPECT_FALSE(r.contains("code"));
  EXPECT_EQ(log_count("重试中"), 2);
  EXPECT_EQ(log_count("校验 token 第 1 次失败("), 1);
  EXPECT_EQ(log_count("校验 token 第 2 次失败("), 1);
  // A failure must not reach the cache, or it would be served again after the network has
  // recovered.
  EXPECT_FALSE(QFile::exists(data_dir() + "/cache.json"));
}

// A 429 or 401 is a definite answer, so each call makes a single request: the count is 1 after the
// first and 2 after the second, with no sleep. Repeating a rate-limited request would only add to
// the load.
TEST_F(Service, RejectionAndRateLimitAreNotRetried) {
  int status = 429;
  Server s([&](const Request&) { return Reply{status, "{}"}; });
  use(s);
  int sleeps = 0;
  QJsonObject r = desk::verify_token_retry(kToken, 3, [&](double) { ++sleeps; });
  EXPECT_EQ(r.value("code"), 429);
  EXPECT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(log_count("校验 token 遇 429 限流, 跳过校验 (用已保存 token 继续)"), 1);
  EXPECT_FALSE(QFile::exists(data_dir() + "/cache.json"));
  status = 401;
  EXPECT_EQ(desk::verify_token_retry(kToken, 3, [&](double) { ++sleeps; }).value("code"), 401);
  EXPECT_EQ(s.requests().size(), 2u);
  EXPECT_EQ(sleeps, 0);
}

TEST_F(Service, SuccessIsCachedPerToken) {
  Server s([](const Request&) { return Reply{200, R"({"email":"c@d.e","plan_name":"Pro"})"}; });
  use(s);
  EXPECT_EQ(desk::verify_token_retry(kToken).value("ok"), true);
  // The second call returns the same user from the cache, with "cached" added so that a caller can
  // tell the two apart.
  QJsonObject cached = desk::verify_token_retry(kToken);
  EXPECT_EQ(
      cached,
      (QJsonObject{{"ok", true}, {"cached", true}, {"user", QJsonObject{{"email", "c@d.e"}, {"plan_name", "Pro"}}}}));
  EXPECT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(log_count("校验 token 命中本地缓存 (24h 内验过), 不请求 Worker"), 1);
  // The entry is tied to a fingerprint of the token, which lets it be matched to its user without
  // writing the token to disk.
  EXPECT_TRUE(read("cache.json").contains(desk::token_fingerprint(kToken).toUtf8()));

  QJsonObject other = desk::verify_token_retry("tok-another-user-1");
  EXPECT_FALSE(other.contains("cached")) << "another token's entry does not count";
  EXPECT_EQ(s.requests().size(), 2u);
}

// A plan_name wins once trimmed, so "  Pro  " gives "Pro" even with plan_id 1, while a blank name
// falls back to the id. An id of 1, as number or string, is "free"; other ids, 0 and "gold"
// included, are "paid". A null, empty or missing id gives no answer instead of a guess.
TEST_F(Service, SubscriptionFromUser) {
  struct Case {
    const char* user;
    std::optional<QString> expected;
  };
  const Case cases[] = {
      {R"({"plan_id":1})", QString("free")},
      {R"({"plan_id":"1"})", QString("free")},
      {R"({"plan_id":2})", QString("paid")},
      {R"({"plan_id":0})", QString("paid")},
      {R"({"plan_id":"gold"})", QString("paid")},
      {R"({"plan_name":"  Pro  ","plan_id":1})", QString("Pro")},
      {R"({"plan_name":" ","plan_id":1})", QString("free")},
      {R"({"plan_id":null})", std::nullopt},
      {R"({"plan_id":""})", std::nullopt},
      {R"({"email":"x"})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desk::subscription_from_user(QJsonDocument::fromJson(c.user).object()), c.expected) << c.user;
}

TEST_F(Service, NodesAreFilteredAndCachedOnlyWhenNotEmpty) {
  std::string body = R"({"nodes":[]})";
  Server s([&](const Request&) { return Reply{200, body}; });
  use(s);
  // An empty list is not stored, so the next call asks the server again and can pick up nodes that
  // have since appeared.
  EXPECT_TRUE(desk::fetch_nodes(kToken).isEmpty());
  EXPECT_FALSE(QFile::exists(data_dir() + "/cache.json"));
  body = R"({"nodes":[{"id":1,"name":"Tokyo","region":"jp","status":"online","last_check":1},"junk",7,{"id":2}]})";
  QJsonArray nodes = desk::fetch_nodes(kToken);
  // Entries that are no objects are dropped, but {"id":2} stays although it has no name; code that
  // shows nodes must cope with missing members.
  ASSERT_EQ(nodes.size(), 2);
  EXPECT_EQ(nodes[0].toObject().value("name"), "Tokyo");
  EXPECT_EQ(nodes[1].toObject(), (QJsonObject{{"id", 2}}));
  EXPECT_EQ(desk::fetch_nodes(kToken), nodes);
  EXPECT_EQ(s.requests().size(), 2u) << "the third call is served from the cache";
  EXPECT_EQ(s.requests()[0].target, "/api/nodes");
  EXPECT_EQ(log_count("节点列表命中本地缓存 (1h), 不请求 Worker"), 1);
}

// Neither failure is cached, so each later call reaches the server and sees the changed reply.
TEST_F(Service, NodeFailuresLogAndGiveNothing) {
  Reply reply{429, "{}"};
  Server s([&](const Request&) { return reply; });
  use(s);
  EXPECT_TRUE(desk::fetch_nodes(kToken).isEmpty());
  EXPECT_EQ(log_count("节点列表 HTTP 429, 跳过"), 1);
  reply = Reply{200, "{\"nodes\": ["};
  EXPECT_TRUE(desk::fetch_nodes(kToken).isEmpty());
  EXPECT_EQ(log_count("获取节点列表失败: "), 1);
  reply = Reply{200, "[1]"};
  EXPECT_TRUE(desk::fetch_nodes(kToken).isEmpty()) << "an answer that is no object has no nodes";
}

TEST_F(Service, GamesAreSignedFilteredAndCachedEvenWhenEmpty) {
  std::string body =
      R"({"ok":true,"games":[{"process":"Valorant.exe","ports":["udp:7000"]},{"tier":1},{"process":""},"x"]})";
  Server s([&](const Request&) { return Reply{200, body}; });
  use(s);
  QJsonArray games = desk::fetch_games(kToken);
  // One of four entries survives: the others have no process, an empty process, or are no object.
  // Members besides process, such as ports, are passed on unchanged.
  ASSERT_EQ(games.size(), 1);
  EXPECT_EQ(games[0].toObject(), (QJsonObject{{"process", "Valorant.exe"}, {"ports", QJsonArray{"udp:7000"}}}));
  EXPECT_EQ(log_count("[GAMES] 启动时预取 1 个游戏 (含端口)"), 1);
  Request req = s.requests()[0];
  EXPECT_EQ(req.target, "/api/wg-config");
  EXPECT_EQ(req.header("x-zt-ver"), "2.5");
  EXPECT_EQ(req.header("authorization"), "Bearer " + kToken.toStdString());
  // The signature is an HMAC-SHA256 keyed with the token over the timestamp, a line break and the
  // path, written as hex. It is recomputed from the timestamp actually sent, so the comparison
  // does not depend on when the test runs.
  QByteArray expected =
      QMessageAuthenticationCode::hash(QByteArray::fromStdString(req.header("x-zt-ts")) + "\n/api/wg-config",
                                       kToken.toUtf8(), QCryptographicHash::Sha256)
          .toHex();
  EXPECT_EQ(req.header("x-zt-sign"), expected.toStdString());
  // The timestamp is in seconds. The margin of 5 allows for a slow run and would still catch
  // milliseconds.
  EXPECT_LE(std::abs(std::stoll(req.header("x-zt-ts")) - QDateTime::currentSecsSinceEpoch()), 5);

  EXPECT_EQ(desk::fetch_games(kToken), games);
  EXPECT_EQ(log_count("[GAMES] 命中本地缓存 (1 个游戏), 不请求 Worker"), 1);
  EXPECT_EQ(s.requests().size(), 1u);

  // A different token is needed here, because the list for kToken is already cached and would hide
  // the new body. Its two calls add one request, bringing the total to 2.
  body = R"({"ok":true,"games":[]})";
  EXPECT_TRUE(desk::fetch_games("tok-empty-games-2").isEmpty());
  EXPECT_TRUE(desk::fetch_games("tok-empty-games-2").isEmpty());
  EXPECT_EQ(s.requests().size(), 2u) << "an empty list is cached too";
  EXPECT_EQ(log_count("[GAMES] 命中本地缓存 (0 个游戏), 不请求 Worker"), 1);
}

TEST_F(Service, GameFailuresLogAndGiveNothing) {
  Reply reply{500, "{}"};
  Server s([&](const Request&) { return reply; });
  use(s);
  EXPECT_TRUE(desk::fetch_games(kToken).isEmpty());
  EXPECT_EQ(log_count("[GAMES] 预取 HTTP 500, 跳过 (连接时后端会现拉)"), 1);
  // This answer breaks off without a usable body and takes a different path from the HTTP error
  // above: the message has no status and ends with the reason.
  reply = Reply{200, "", 0, true};
  EXPECT_TRUE(desk::fetch_games(kToken).isEmpty());
  EXPECT_EQ(log_count("启动预取游戏名单失败 (连接时后端会现拉): "), 1);
  EXPECT_FALSE(QFile::exists(data_dir() + "/cache.json"));
}

// The timestamp is passed in, so the result is fixed and can be compared with constants. Any
// change to the signed text, the key or the hex form breaks them. Order matters too, since the
// entries are read by index.
TEST_F(Service, SignatureHeadersKnownAnswer) {
  auto h = desk::zt_sign_headers_at("tok-sign", "/api/wg-config", 1700000000);
  ASSERT_EQ(h.size(), 3);
  EXPECT_EQ(h[0], qMakePair(QByteArray("X-ZT-TS"), QByteArray("1700000000")));
  EXPECT_EQ(h[1].second, "f2e81ba85949f342be10676e83e18e1b868e8bd1789b3029b6333c9039dc0cf6");
  EXPECT_EQ(h[2], qMakePair(QByteArray("X-ZT-VER"), QByteArray("2.5")));
  // An empty token still yields a signature and is not turned into an error.
  EXPECT_EQ(desk::zt_sign_headers_at("", "/api/wg-config", 1700000000)[1].second,
            "02ea0259a344e94492a09e28ad13576c10e75b4fc44faecb1bf302733ffbf785");
}

}  // namespace
