/*
 * Feeds hand-built request headers to the API guard and compares the verdict with the one
 * expected. Table rows become ApiHeaders through Headers() and go to Check() with a GuardConfig of
 * address, port and secret. Similar requests run with a secret configured and without one, because
 * that decides whether a foreign Origin is refused outright or merely has to authenticate. Static
 * files, the origin echoed for CORS, header spelling and loopback names have their own tests.
 * Nothing here opens a socket.
 */
#include "clashapi/guard.h"

#include <gtest/gtest.h>

namespace corvex::clashapi {
namespace {

// One request and its expected verdict. Rows are positional, so a field added in the middle shifts
// the values after it; fetch_site sits last with a default so that rows can stop at the verdict.
struct Case {
  const char* name;
  Method method;
  const char* host;    // nullptr = absent
  const char* origin;  // nullptr = absent
  const char* auth;    // nullptr = absent
  const char* token;
  bool websocket;
  Verdict want;
  const char* fetch_site = nullptr;  // Sec-Fetch-Site; nullptr = absent
};

// A null pointer leaves the header out altogether instead of sending it with an empty value, so
// the "no host" row reaches Check() without any Host.
ApiHeaders Headers(const char* host, const char* origin, const char* auth, const char* fetch_site) {
  ApiHeaders h;
  if (host) h.Set("Host", host);
  if (origin) h.Set("Origin", origin);
  if (auth) h.Set("Authorization", auth);
  if (fetch_site) h.Set("Sec-Fetch-Site", fetch_site);
  return h;
}

TEST(Guard, DecidesOnHostOriginAndSecret) {
  GuardConfig cfg{"127.0.0.1", 9090, "s3cret"};
  // The rows also fix the order of the checks. The rebound name carries the right secret and still
  // expects kBadHost, so Host comes before the secret; a preflight without Authorization expects
  // kPreflight, so it is answered before the secret is asked for. A token counts only with
  // websocket set: s3cret gives kAllow there and kUnauthorized on a plain GET.
  const Case cases[] = {
      {"loopback host with secret", Method::kGet, "127.0.0.1:9090", nullptr, "Bearer s3cret", "", false,
       Verdict::kAllow},
      {"localhost name", Method::kGet, "localhost:9090", nullptr, "Bearer s3cret", "", false, Verdict::kAllow},
      {"ipv6 loopback", Method::kGet, "[::1]:9090", nullptr, "Bearer s3cret", "", false, Verdict::kAllow},
      {"rebound name", Method::kGet, "evil.example:9090", nullptr, "Bearer s3cret", "", false, Verdict::kBadHost},
      {"no host", Method::kGet, nullptr, nullptr, "Bearer s3cret", "", false, Verdict::kBadHost},
      // With a secret the secret decides, whatever page asks: a dashboard served from an https site works.
      {"foreign origin with the secret", Method::kGet, "127.0.0.1:9090", "https://dash.example", "Bearer s3cret", "",
       false, Verdict::kAllow, "cross-site"},
      {"foreign origin without the secret", Method::kGet, "127.0.0.1:9090", "https://dash.example", nullptr, "", false,
       Verdict::kUnauthorized, "cross-site"},
      {"foreign preflight", Method::kOptions, "127.0.0.1:9090", "https://dash.example", nullptr, "", false,
       Verdict::kPreflight},
      {"foreign websocket with token", Method::kGet, "127.0.0.1:9090", "https://dash.example", nullptr, "s3cret", true,
       Verdict::kAllow, "cross-site"},
      {"image tag without the secret", Method::kGet, "127.0.0.1:9090", nullptr, nullptr, "", false,
       Verdict::kUnauthorized, "cross-site"},
      {"null origin", Method::kGet, "127.0.0.1:9090", "null", "Bearer s3cret", "", false, Verdict::kAllow},
      {"loopback origin", Method::kGet, "127.0.0.1:9090", "http://127.0.0.1:5173", "Bearer s3cret", "", false,
       Verdict::kAllow},
      {"preflight needs no secret", Method::kOptions, "127.0.0.1:9090", "http://localhost:5173", nullptr, "", false,
       Verdict::kPreflight},
      {"missing secret", Method::kGet, "127.0.0.1:9090", nullptr, nullptr, "", false, Verdict::kUnauthorized},
      {"wrong secret", Method::kGet, "127.0.0.1:9090", nullptr, "Bearer s3creT", "", false, Verdict::kUnauthorized},
      {"not bearer", Method::kGet, "127.0.0.1:9090", nullptr, "Basic s3cret", "", false, Verdict::kUnauthorized},
      {"token on websocket", Method::kGet, "127.0.0.1:9090", nullptr, nullptr, "s3cret", true, Verdict::kAllow},
      {"token on plain GET", Method::kGet, "127.0.0.1:9090", nullptr, nullptr, "s3cret", false, Verdict::kUnauthorized},
  };
  for (const auto& c : cases) {
    ApiHeaders h = Headers(c.host, c.origin, c.auth, c.fetch_site);
    EXPECT_EQ(Check(cfg, c.method, h, c.token, c.websocket), c.want) << c.name;
  }
}

// Without a secret only the browser's markings tell the controller's own pages from some other page,
// and a page on another loopback port may be anyone's.
TEST(Guard, WithoutSecretNoOtherPagePasses) {
  GuardConfig cfg{"127.0.0.1", 9090, ""};
  const Case cases[] = {
      {"no browser", Method::kDelete, "127.0.0.1:9090", nullptr, nullptr, "", false, Verdict::kAllow},
      {"typed into the address bar", Method::kGet, "127.0.0.1:9090", nullptr, nullptr, "", false, Verdict::kAllow,
       "none"},
      {"same origin", Method::kGet, "127.0.0.1:9090", "http://127.0.0.1:9090", nullptr, "", false, Verdict::kAllow,
       "same-origin"},
      {"own page by another loopback name", Method::kPost, "127.0.0.1:9090", "http://localhost:9090", nullptr, "",
       false, Verdict::kAllow, "same-site"},
      {"loopback page on another port", Method::kGet, "127.0.0.1:9090", "http://localhost:5173", nullptr, "", false,
       Verdict::kBadOrigin, "cross-site"},
      {"loopback preflight", Method::kOptions, "127.0.0.1:9090", "http://127.0.0.1:3000", nullptr, "", false,
       Verdict::kBadOrigin, "same-site"},
      {"foreign origin", Method::kGet, "127.0.0.1:9090", "http://evil.example", nullptr, "", false, Verdict::kBadOrigin,
       "cross-site"},
      {"foreign preflight", Method::kOptions, "127.0.0.1:9090", "https://dash.example", nullptr, "", false,
       Verdict::kBadOrigin},
      {"null origin", Method::kGet, "127.0.0.1:9090", "null", nullptr, "", false, Verdict::kBadOrigin},
      // An image tag or link on a web page sends no Origin; the browser still says where it comes from.
      {"image tag", Method::kGet, "127.0.0.1:9090", nullptr, nullptr, "", false, Verdict::kBadOrigin, "cross-site"},
      {"image tag, any case", Method::kGet, "127.0.0.1:9090", nullptr, nullptr, "", false, Verdict::kBadOrigin,
       "Cross-Site"},
      {"same-site page", Method::kGet, "127.0.0.1:9090", nullptr, nullptr, "", false, Verdict::kAllow, "same-site"},
  };
  for (const auto& c : cases) {
    ApiHeaders h = Headers(c.host, c.origin, c.auth, c.fetch_site);
    EXPECT_EQ(Check(cfg, c.method, h, c.token, c.websocket), c.want) << c.name;
  }
}

TEST(Guard, StaticFilesNeedNoSecretButTheSameChecks) {
  // Both configs must give the same verdicts. In Check() a configured secret lets a foreign page
  // go on to authentication; static files ask for no secret, so a foreign page has to be refused
  // here either way.
  for (std::string secret : {"", "s3cret"}) {
    GuardConfig cfg{"127.0.0.1", 9090, secret};
    EXPECT_EQ(CheckStatic(cfg, Headers("127.0.0.1:9090", nullptr, nullptr, "none")), Verdict::kAllow) << secret;
    EXPECT_EQ(CheckStatic(cfg, Headers("evil.example:9090", nullptr, nullptr, nullptr)), Verdict::kBadHost) << secret;
    EXPECT_EQ(CheckStatic(cfg, Headers("127.0.0.1:9090", nullptr, nullptr, "cross-site")), Verdict::kBadOrigin)
        << secret;
    EXPECT_EQ(CheckStatic(cfg, Headers("127.0.0.1:9090", "https://evil.example", nullptr, nullptr)),
              Verdict::kBadOrigin)
        << secret;
  }
}

TEST(Guard, EchoesOriginsOnlyWithASecret) {
  ApiHeaders foreign = Headers("127.0.0.1:9090", "https://dash.example", nullptr, nullptr);
  ApiHeaders loopback = Headers("127.0.0.1:9090", "http://127.0.0.1:5173", nullptr, nullptr);
  EXPECT_EQ(AllowedOrigin(GuardConfig{"127.0.0.1", 9090, ""}, foreign), std::nullopt);
  EXPECT_EQ(AllowedOrigin(GuardConfig{"127.0.0.1", 9090, ""}, loopback), std::nullopt);
  // The origin comes back word for word although these headers carry no Authorization:
  // AllowedOrigin() does not test whether the request authenticated, so leaving the header off a
  // 401 is up to its caller.
  EXPECT_EQ(AllowedOrigin(GuardConfig{"127.0.0.1", 9090, "s"}, foreign), "https://dash.example");
}

// Clients spell header names as they like; a check that missed "origin" would let a foreign page through.
TEST(Guard, HeaderNamesMatchInAnyCase) {
  ApiHeaders h;
  h.Add("host", "127.0.0.1:9090");
  h.Add("ORIGIN", "https://evil.example");
  h.Add("authorization", "Bearer s3cret");
  EXPECT_EQ(Check(GuardConfig{"127.0.0.1", 9090, ""}, Method::kGet, h, "", false), Verdict::kBadOrigin);
  // Same headers as above, but now the lower-case authorization entry admits the foreign origin.
  EXPECT_EQ(Check(GuardConfig{"127.0.0.1", 9090, "s3cret"}, Method::kGet, h, "", false), Verdict::kAllow);
  EXPECT_EQ(AllowedOrigin(GuardConfig{"127.0.0.1", 9090, "s3cret"}, h), "https://evil.example");
  // Set() has to take the place of the entry added as ORIGIN; if the foreign value were still
  // found, the verdict would stay kBadOrigin.
  h.Set("Origin", "http://localhost:9090");
  EXPECT_EQ(Check(GuardConfig{"127.0.0.1", 9090, ""}, Method::kGet, h, "", false), Verdict::kAllow);
}

TEST(Guard, LoopbackNames) {
  for (const char* yes : {"localhost", "app.localhost", "127.0.0.1", "127.1.2.3", "::1"})
    EXPECT_TRUE(IsLoopbackHost(yes)) << yes;
  for (const char* no : {"", "localhost.evil.example", "10.0.0.1", "0.0.0.0", "::", "evillocalhost"})
    EXPECT_FALSE(IsLoopbackHost(no)) << no;
}

}  // namespace
}  // namespace corvex::clashapi
