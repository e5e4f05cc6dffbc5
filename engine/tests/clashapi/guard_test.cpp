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
};

TEST(Guard, DecidesOnHostOriginAndSecret) {
  GuardConfig cfg{"127.0.0.1", 9090, "s3cret"};
  const Case cases[] = {
      {"loopback host with secret", http::verb::get, "127.0.0.1:9090", nullptr, "Bearer s3cret", "", false,
       Verdict::kAllow},
      {"localhost name", http::verb::get, "localhost:9090", nullptr, "Bearer s3cret", "", false, Verdict::kAllow},
      {"ipv6 loopback", http::verb::get, "[::1]:9090", nullptr, "Bearer s3cret", "", false, Verdict::kAllow},
      {"rebound name", http::verb::get, "evil.example:9090", nullptr, "Bearer s3cret", "", false, Verdict::kBadHost},
      {"no host", http::verb::get, nullptr, nullptr, "Bearer s3cret", "", false, Verdict::kBadHost},
      {"foreign origin", http::verb::get, "127.0.0.1:9090", "http://evil.example", "Bearer s3cret", "", false,
       Verdict::kBadOrigin},
      {"null origin", http::verb::get, "127.0.0.1:9090", "null", "Bearer s3cret", "", false, Verdict::kBadOrigin},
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
    http::fields h;
    if (c.host) h.set(http::field::host, c.host);
    if (c.origin) h.set(http::field::origin, c.origin);
    if (c.auth) h.set(http::field::authorization, c.auth);
    EXPECT_EQ(Check(cfg, c.method, h, c.token, c.websocket), c.want) << c.name;
  }
}

TEST(Guard, WithoutSecretEveryLoopbackRequestPasses) {
  GuardConfig cfg{"127.0.0.1", 9090, ""};
  http::fields h;
  h.set(http::field::host, "127.0.0.1:9090");
  EXPECT_EQ(Check(cfg, http::verb::delete_, h, "", false), Verdict::kAllow);
}

TEST(Guard, LoopbackNames) {
  for (const char* yes : {"localhost", "app.localhost", "127.0.0.1", "127.1.2.3", "::1"})
    EXPECT_TRUE(IsLoopbackHost(yes)) << yes;
  for (const char* no : {"", "localhost.evil.example", "10.0.0.1", "0.0.0.0", "::", "evillocalhost"})
    EXPECT_FALSE(IsLoopbackHost(no)) << no;
}

}  // namespace
}  // namespace corvex::clashapi
