#include "clashapi/guard.h"

#include <gtest/gtest.h>

namespace corvex::clashapi {
namespace {
namespace http = boost::beast::http;

struct Case {
  const char* name;
  http::verb method;
  const char* host;    // nullptr = absent
  const char* origin;  // nullptr = absent
  const char* auth;    // nullptr = absent
  const char* token;
  bool websocket;
  Verdict want;
  const char* fetch_site = nullptr;  // Sec-Fetch-Site; nullptr = absent
};

http::fields Headers(const char* host, const char* origin, const char* auth, const char* fetch_site) {
  http::fields h;
  if (host) h.set(http::field::host, host);
  if (origin) h.set(http::field::origin, origin);
  if (auth) h.set(http::field::authorization, auth);
  if (fetch_site) h.set("Sec-Fetch-Site", fetch_site);
  return h;
}

TEST(Guard, DecidesOnHostOriginAndSecret) {
  GuardConfig cfg{"127.0.0.1", 9090, "s3cret"};
  const Case cases[] = {
      {"loopback host with secret", http::verb::get, "127.0.0.1:9090", nullptr, "Bearer s3cret", "", false,
       Verdict::kAllow},
      {"localhost name", http::verb::get, "localhost:9090", nullptr, "Bearer s3cret", "", false, Verdict::kAllow},
      {"ipv6 loopback", http::verb::get, "[::1]:9090", nullptr, "Bearer s3cret", "", false, Verdict::kAllow},
      {"rebound name", http::verb::get, "evil.example:9090", nullptr, "Bearer s3cret", "", false, Verdict::kBadHost},
      {"no host", http::verb::get, nullptr, nullptr, "Bearer s3cret", "", false, Verdict::kBadHost},
      // With a secret the secret decides, whatever page asks: a dashboard served from an https site works.
      {"foreign origin with the secret", http::verb::get, "127.0.0.1:9090", "https://dash.example", "Bearer s3cret", "",
       false, Verdict::kAllow, "cross-site"},
      {"foreign origin without the secret", http::verb::get, "127.0.0.1:9090", "https://dash.example", nullptr, "",
       false, Verdict::kUnauthorized, "cross-site"},
      {"foreign preflight", http::verb::options, "127.0.0.1:9090", "https://dash.example", nullptr, "", false,
       Verdict::kPreflight},
      {"foreign websocket with token", http::verb::get, "127.0.0.1:9090", "https://dash.example", nullptr, "s3cret",
       true, Verdict::kAllow, "cross-site"},
      {"image tag without the secret", http::verb::get, "127.0.0.1:9090", nullptr, nullptr, "", false,
       Verdict::kUnauthorized, "cross-site"},
      {"null origin", http::verb::get, "127.0.0.1:9090", "null", "Bearer s3cret", "", false, Verdict::kAllow},
      {"loopback origin", http::verb::get, "127.0.0.1:9090", "http://127.0.0.1:5173", "Bearer s3cret", "", false,
       Verdict::kAllow},
      {"preflight needs no secret", http::verb::options, "127.0.0.1:9090", "http://localhost:5173", nullptr, "", false,
       Verdict::kPreflight},
      {"missing secret", http::verb::get, "127.0.0.1:9090", nullptr, nullptr, "", false, Verdict::kUnauthorized},
      {"wrong secret", http::verb::get, "127.0.0.1:9090", nullptr, "Bearer s3creT", "", false, Verdict::kUnauthorized},
      {"not bearer", http::verb::get, "127.0.0.1:9090", nullptr, "Basic s3cret", "", false, Verdict::kUnauthorized},
      {"token on websocket", http::verb::get, "127.0.0.1:9090", nullptr, nullptr, "s3cret", true, Verdict::kAllow},
      {"token on plain GET", http::verb::get, "127.0.0.1:9090", nullptr, nullptr, "s3cret", false,
       Verdict::kUnauthorized},
  };
  for (const auto& c : cases) {
    http::fields h = Headers(c.host, c.origin, c.auth, c.fetch_site);
    EXPECT_EQ(Check(cfg, c.method, h, c.token, c.websocket), c.want) << c.name;
  }
}

// Without a secret only the browser's markings tell a dashboard on loopback from some web page.
TEST(Guard, WithoutSecretOnlyLoopbackPagesPass) {
  GuardConfig cfg{"127.0.0.1", 9090, ""};
  const Case cases[] = {
      {"no browser", http::verb::delete_, "127.0.0.1:9090", nullptr, nullptr, "", false, Verdict::kAllow},
      {"typed into the address bar", http::verb::get, "127.0.0.1:9090", nullptr, nullptr, "", false, Verdict::kAllow,
       "none"},
      {"same origin", http::verb::get, "127.0.0.1:9090", "http://127.0.0.1:9090", nullptr, "", false, Verdict::kAllow,
       "same-origin"},
      {"loopback page on another name", http::verb::get, "127.0.0.1:9090", "http://localhost:5173", nullptr, "", false,
       Verdict::kAllow, "cross-site"},
      {"loopback preflight", http::verb::options, "127.0.0.1:9090", "http://localhost:5173", nullptr, "", false,
       Verdict::kPreflight, "cross-site"},
      {"foreign origin", http::verb::get, "127.0.0.1:9090", "http://evil.example", nullptr, "", false,
       Verdict::kBadOrigin, "cross-site"},
      {"foreign preflight", http::verb::options, "127.0.0.1:9090", "https://dash.example", nullptr, "", false,
       Verdict::kBadOrigin},
      {"null origin", http::verb::get, "127.0.0.1:9090", "null", nullptr, "", false, Verdict::kBadOrigin},
      // An image tag or link on a web page sends no Origin; the browser still says where it comes from.
      {"image tag", http::verb::get, "127.0.0.1:9090", nullptr, nullptr, "", false, Verdict::kBadOrigin, "cross-site"},
      {"image tag, any case", http::verb::get, "127.0.0.1:9090", nullptr, nullptr, "", false, Verdict::kBadOrigin,
       "Cross-Site"},
      {"same-site page", http::verb::get, "127.0.0.1:9090", nullptr, nullptr, "", false, Verdict::kAllow, "same-site"},
  };
  for (const auto& c : cases) {
    http::fields h = Headers(c.host, c.origin, c.auth, c.fetch_site);
    EXPECT_EQ(Check(cfg, c.method, h, c.token, c.websocket), c.want) << c.name;
  }
}

TEST(Guard, StaticFilesNeedNoSecretButTheSameChecks) {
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

TEST(Guard, EchoesLoopbackOriginsAndWithASecretAnyOrigin) {
  http::fields foreign = Headers("127.0.0.1:9090", "https://dash.example", nullptr, nullptr);
  http::fields loopback = Headers("127.0.0.1:9090", "http://127.0.0.1:5173", nullptr, nullptr);
  EXPECT_EQ(AllowedOrigin(GuardConfig{"127.0.0.1", 9090, ""}, foreign), std::nullopt);
  EXPECT_EQ(AllowedOrigin(GuardConfig{"127.0.0.1", 9090, ""}, loopback), "http://127.0.0.1:5173");
  EXPECT_EQ(AllowedOrigin(GuardConfig{"127.0.0.1", 9090, "s"}, foreign), "https://dash.example");
}

TEST(Guard, LoopbackNames) {
  for (const char* yes : {"localhost", "app.localhost", "127.0.0.1", "127.1.2.3", "::1"})
    EXPECT_TRUE(IsLoopbackHost(yes)) << yes;
  for (const char* no : {"", "localhost.evil.example", "10.0.0.1", "0.0.0.0", "::", "evillocalhost"})
    EXPECT_FALSE(IsLoopbackHost(no)) << no;
}

}  // namespace
}  // namespace corvex::clashapi
