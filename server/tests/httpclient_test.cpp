/*
 * Pins down how httpClient::send reports each outcome: which failures set err, which of those also
 * set unreachable or badRequest, and what still counts as a normal reply. Most tests start their
 * own DevService, script a path through fault, send one request through the get helper and check
 * the reply. Where the reply alone can't prove the point, the service's own record of requests is
 * checked as well.
 */
#include "service/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "devservice_fixture.h"

namespace zt {
namespace {

using testing::DevService;

httpReply get(const std::string& url, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
              std::size_t limit = httpDefaultBodyLimit) {
  // Only these three fields are set, so method, headers and body keep their httpRequest defaults.
  httpRequest req;
  req.url = url;
  req.timeout = timeout;
  req.bodyLimit = limit;
  return httpClient::send(req);
}

TEST(HttpClient, RefusedConnectionIsUnreachable) {
  const auto r = get("http://127.0.0.1:" + std::to_string(testing::closedPort()) + "/x");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.unreachable);
  EXPECT_FALSE(r.badRequest);
}

TEST(HttpClient, SlowAnswerBeyondTimeoutIsAnErrorNotUnreachable) {
  DevService svc;
  // The service holds the answer for 3000 ms while the client gives up after 300 ms, so the reply
  // can't arrive in time.
  svc.fault({{"path", "/slow"}, {"status", 200}, {"body", "late"}, {"delay_ms", 3000}});
  const auto started = std::chrono::steady_clock::now();
  const auto r = get(svc.base() + "/slow", std::chrono::milliseconds(300));
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.unreachable) << r.err->message;
  // The bound equals the service's delay, so staying under it shows that the call was cut short
  // and did not sit out the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST(HttpClient, DroppedConnectionIsUnreachable) {
  DevService svc;
  svc.fault({{"path", "/drop"}, {"drop", true}});
  const auto r = get(svc.base() + "/drop");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.unreachable) << r.err->message;
}

TEST(HttpClient, GarbageAnswerIsAnErrorNotUnreachable) {
  // The connection succeeds but no status line comes back, so the server was reached and only its
  // answer is unusable.
  testing::RawServer raw("this is not http\r\n\r\n");
  const auto r = get(raw.base() + "/x");
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.unreachable) << r.err->message;
}

TEST(HttpClient, RedirectIsReturnedNotFollowed) {
  DevService svc;
  svc.fault({{"path", "/moved"}, {"status", 302}, {"location", svc.base() + "/target"}, {"body", "see target"}});
  const auto r = get(svc.base() + "/moved");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.body, "see target");
  // The status alone doesn't show that the target was left alone; the service's own count does.
  EXPECT_EQ(svc.count("/target"), 0);
}

TEST(HttpClient, BodyBeyondLimitIsCutNotFailed) {
  DevService svc;
  // 1024 bytes repeated 2048 times make 2 MiB, 32 times the limit passed below.
  svc.fault({{"path", "/big"}, {"status", 200}, {"body", std::string(1024, 'x')}, {"repeat", 2048}});
  const auto r = get(svc.base() + "/big", std::nullopt, 65536);
  ASSERT_FALSE(r.err) << r.err->message;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 65536u);
}

TEST(HttpClient, MalformedURLIsABadRequest) {
  const auto r = get("ht tp://nothing");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.badRequest);
}

TEST(HttpClient, ProxyEnvironmentIsIgnored) {
  DevService svc;
  // A proxy that would refuse every connection: using it would fail the request.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testing::closedPort());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    setenv(name, proxy.c_str(), 1);
  // An exemption for the local address would bypass the proxy and let the test pass even if the
  // client did read these variables.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  const auto r = get(svc.base() + "/user.html");
  ASSERT_FALSE(r.err) << r.err->message;
  EXPECT_EQ(r.status, 200);
}

TEST(HttpClient, PostSendsBodyAndHeaders) {
  DevService svc;
  httpRequest req;
  req.method = "POST";
  req.url = svc.base() + "/api/report-ports";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok-a"}};
  req.body = R"({"reports":[]})";
  const auto r = httpClient::send(req);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.status, 403);  // token known, no signature
  const auto log = svc.requests();
  // Exactly one entry means the POST was sent once, with no repeat after the 403.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["body"], req.body);
  EXPECT_EQ(log[0]["auth"], true);
}

TEST(HttpClient, ConcurrentUseFromManyThreads) {
  DevService svc;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Each comparison adds 0 or 1, so 8 threads of 5 requests reach 40 only if every request got
      // a 200.
      for (int j = 0; j < 5; ++j) ok += get(svc.base() + "/user.html").status == 200;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace zt
