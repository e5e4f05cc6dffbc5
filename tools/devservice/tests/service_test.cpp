// What the backend's tests do not reach: the service's own checks (token, signature, clock skew), the
// loopback-only controls, device registration with the relay command, and the release download.
#include "service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "releasesign.h"

namespace devsvc {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A fixed clock makes the skew limits exact to the second, however long the tests take.
constexpr std::int64_t fixedNow = 1700000000;
std::int64_t pinnedClock() { return fixedNow; }

// It has the form validPublicKey() accepts: 44 characters with "=" at the end.
const char* deviceKey = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";

// A temporary directory for one test. The destructor also runs when an ASSERT leaves the test
// early, so nothing stays behind.
struct Dir {
  fs::path path;
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "zt-devsvc-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, hence the local, writable string.
    path = mkdtemp(tmpl.data());
  }
  ~Dir() { fs::remove_all(path); }
};

// One enabled user and a relay, but no release; tests that need a release or a relay command add
// it to their copy.
Config baseConfig() {
  Config c;
  c.users.push_back(User{"tok", "u@test", "Pro", 2, true, ""});
  c.relay.emplace();
  c.relay->publicKey = "relay-key";
  return c;
}

// Signs as identify() expects: timestamp, newline, path without query, keyed with the token. `ts`
// is a parameter so that a test can send a correctly signed but stale request.
Request signedRequest(const std::string& method, const std::string& target, const std::string& token, std::int64_t ts,
                      const std::string& body = "") {
  Request r{method, target, {{"authorization", "Bearer " + token}}, body, true};
  const std::string path = target.substr(0, target.find('?'));
  r.headers["x-zt-ts"] = std::to_string(ts);
  r.headers["x-zt-sign"] = hmacHex(token, std::to_string(ts) + "\n" + path);
  return r;
}

TEST(DevService, SignatureTokenAndSkewChecks) {
  Service svc(baseConfig(), pinnedClock);
  struct Case {
    Request req;
    int status;
  };
  // A real HMAC over other text has the right length, so the refusal must come from comparing the
  // contents, not the sizes.
  Request badSign = signedRequest("GET", "/api/wg-config", "tok", fixedNow);
  badSign.headers["x-zt-sign"] = hmacHex("tok", "other");
  // The timestamp is missing as well, so identify() stops when parsing the empty string. The token
  // is still good, hence 403 and not 401 below.
  Request noSign{"GET", "/api/wg-config", {{"authorization", "Bearer tok"}}, "", true};
  // The skew cases sit on both sides of the limit: 300 seconds old is accepted, 301 seconds old or
  // ahead is refused although the signature itself is correct.
  const Case cases[] = {
      {signedRequest("GET", "/api/wg-config", "tok", fixedNow), 200},
      {signedRequest("GET", "/api/wg-config?x=1", "tok", fixedNow - 300), 200},  // the query is not signed
      {signedRequest("GET", "/api/wg-config", "tok", fixedNow + 301), 403},
      {signedRequest("GET", "/api/wg-config", "tok", fixedNow - 301), 403},
      {signedRequest("GET", "/api/wg-config", "wrong", fixedNow), 401},
      {badSign, 403},
      {noSign, 403},
      {Request{"GET", "/api/me", {{"authorization", "Bearer tok"}}, "", true}, 200},  // not a signed call
      {Request{"GET", "/api/me", {}, "", true}, 401},
      {Request{"GET", "/api/client-version", {}, "", true}, 404},  // no release configured
  };
  for (const auto& c : cases) EXPECT_EQ(svc.handle(c.req).status, c.status) << c.req.target;
}

TEST(DevService, ControlsAreLoopbackOnly) {
  Service svc(baseConfig(), pinnedClock);
  // The same request is sent twice and differs only in fromLoopback, so the first refusal can only
  // be due to where it came from.
  Request fault{"POST", "/__fault", {}, R"({"path":"/api/me","status":503,"times":1})", false};
  EXPECT_EQ(svc.handle(fault).status, 403);
  EXPECT_EQ(svc.handle(Request{"GET", "/__requests", {}, "", false}).status, 403);
  fault.fromLoopback = true;
  EXPECT_EQ(svc.handle(fault).status, 200);
  const Request me{"GET", "/api/me", {{"authorization", "Bearer tok"}}, "", true};
  EXPECT_EQ(svc.handle(me).status, 503);
  EXPECT_EQ(svc.handle(me).status, 200);  // "times": 1 used up
  const auto log = json::parse(svc.handle(Request{"GET", "/__requests", {}, "", true}).body);
  // Six requests have been handled by now, but only the two to /api/me are logged; the control
  // calls, refused or not, leave no entry.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["fault"], true);
  EXPECT_EQ(log[1]["fault"], false);
}

TEST(DevService, RegistrationRunsTheRelayCommandOncePerDevice) {
  Dir dir;
  const fs::path script = dir.path / "relay.sh", calls = dir.path / "calls";
  // The script appends its arguments to `calls`, one line for each run. The temporary stream is
  // closed at the end of the statement, so the script is complete before it is started.
  std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> " << calls.string() << "\n";
  // owner_all includes the execute permission, without which the spawn would fail.
  fs::permissions(script, fs::perms::owner_all);
  Config cfg = baseConfig();
  // The script's path contains "/", so PATH is not searched. The service adds the key and the
  // address after "add-peer".
  cfg.relay->command = {script.string(), "--name", "t1", "add-peer"};
  cfg.users.push_back(User{"off", "o@test", "", 1, false, ""});
  Service svc(cfg, pinnedClock);
  const std::string body = json({{"pubkey", deviceKey}}).dump();

  const auto first = svc.handle(signedRequest("POST", "/api/wg/register", "tok", fixedNow, body));
  ASSERT_EQ(first.status, 200) << first.body;
  const json wg = json::parse(first.body)["wg"];
  // Host numbers start at 2, so the first device gets 10.77.0.2.
  EXPECT_EQ(wg["wg_ip"], "10.77.0.2");
  EXPECT_EQ(wg["peer_public_key"], "relay-key");
  EXPECT_EQ(wg["enabled"], true);
  const auto again = svc.handle(signedRequest("POST", "/api/wg/register", "tok", fixedNow, body));
  EXPECT_EQ(json::parse(again.body)["wg"]["wg_ip"], "10.77.0.2");
  // Another user sends the same key. Addresses are looked up by key alone, so this is no new
  // device, while "enabled" follows the user who asks.
  const auto disabled = svc.handle(signedRequest("POST", "/api/wg/register", "off", fixedNow, body));
  EXPECT_EQ(json::parse(disabled.body)["wg"]["enabled"], false);

  std::ifstream in(calls);
  std::stringstream got;
  got << in.rdbuf();
  // Comparing the whole file proves two things: three registrations ran the command once, and the
  // arguments arrived in this order.
  EXPECT_EQ(got.str(), std::string("--name t1 add-peer ") + deviceKey + " 10.77.0.2\n");

  // This key fails the length check, so it is refused before an address is chosen or the relay
  // command is run.
  const auto bad =
      svc.handle(signedRequest("POST", "/api/wg/register", "tok", fixedNow, R"({"pubkey":"x; rm -rf /"})"));
  EXPECT_EQ(bad.status, 400);
}

TEST(DevService, FailingRelayCommandRefusesTheRegistration) {
  Config cfg = baseConfig();
  // `false` is found through PATH, ignores the added arguments and exits with a non-zero status,
  // which runCommand() reports as failure.
  cfg.relay->command = {"false"};
  Service svc(cfg, pinnedClock);
  const auto r =
      svc.handle(signedRequest("POST", "/api/wg/register", "tok", fixedNow, json({{"pubkey", deviceKey}}).dump()));
  EXPECT_EQ(r.status, 502);
}

TEST(DevService, ReleaseRecordDescribesTheServedInstaller) {
  Dir dir;
  const fs::path file = dir.path / "setup.exe";
  std::ofstream(file, std::ios::binary) << "installer bytes";
  Config cfg = baseConfig();
  // No signing key is given, so the record is built without a signature and needs no key file.
  cfg.release = Release{"2.6", "notes", "/download/ZintrailSetup-2.6.exe", file.string()};
  Service svc(cfg, pinnedClock);
  const json rec = json::parse(svc.handle(Request{"GET", "/api/client-version", {}, "", true}).body);
  EXPECT_EQ(rec["version"], "2.6");
  EXPECT_EQ(rec["windows"]["setup"]["url"], "/download/ZintrailSetup-2.6.exe");
  // "installer bytes" is 9 + 1 + 5 = 15 bytes long, and the digest below belongs to exactly those
  // bytes; a new text needs both values changed.
  EXPECT_EQ(rec["windows"]["setup"]["size"], 15);
  EXPECT_EQ(rec["windows"]["setup"]["sha256"], "e34210a6de4f653edf588301431c3d69a633638cbf587345cc50a7fed9f38f4c");
  // The download path is the release URL itself, and no token is sent because route() serves it
  // before checking the caller.
  const auto dl = svc.handle(Request{"GET", "/download/ZintrailSetup-2.6.exe", {}, "", true});
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "installer bytes");
}

// Verifies a Base64 Ed25519 signature of `text` under a Base64 raw public key.
bool verifies(const std::string& pubB64, const std::string& sigB64, const std::string& text) {
  // Each buffer has room for the padding, which EVP_DecodeBlock counts: 44 characters give 33
  // bytes for a 32-byte key, 88 give 66 for a 64-byte signature. The inputs must be at least that
  // long, as the lengths are fixed in the calls.
  unsigned char pub[33], sig[66];
  if (EVP_DecodeBlock(pub, reinterpret_cast<const unsigned char*>(pubB64.data()), 44) != 33) return false;
  if (EVP_DecodeBlock(sig, reinterpret_cast<const unsigned char*>(sigB64.data()), 88) != 66) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, 32), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Only the first 64 decoded bytes are the signature. The digest is null, as it is when signing.
  return key && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

TEST(DevService, ReleaseRecordIsSignedWithTheGivenKey) {
  Dir dir;
  const fs::path keyFile = dir.path / "release.pem";
  {
    // A new key for each run, so no private key has to be stored with the tests. The inner scope
    // closes the file, which flushes the PEM text before the service reads it.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                            EVP_PKEY_free);
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(keyFile.c_str(), "wb"), std::fclose);
    ASSERT_EQ(PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
  const fs::path file = dir.path / "setup.exe";
  std::ofstream(file, std::ios::binary) << "installer bytes";
  Config cfg = baseConfig();
  cfg.release = Release{"2.6", "", "/dl/Zintrail-Setup-2.6.exe", file.string(), keyFile.string()};
  const json rec =
      json::parse(Service(cfg, pinnedClock).handle(Request{"GET", "/api/client-version", {}, "", true}).body);
  std::string error;
  const std::string pub = ed25519PublicKey(keyFile.string(), error);
  ASSERT_EQ(pub.size(), 44u) << error;
  // Built from the values the test knows, not from the record received, so the signature must
  // cover the real version, URL, size and digest.
  const std::string text = releaseSignedText("2.6", "/dl/Zintrail-Setup-2.6.exe", 15,
                                             "e34210a6de4f653edf588301431c3d69a633638cbf587345cc50a7fed9f38f4c");
  EXPECT_TRUE(verifies(pub, rec["windows"]["setup"]["signature"].get<std::string>(), text));
  // One added byte must break the signature; this also shows that verifies() does not accept
  // everything.
  EXPECT_FALSE(verifies(pub, rec["windows"]["setup"]["signature"].get<std::string>(), text + "x"));

  // A key file that cannot be opened has to end in 500, not in a record without a signature.
  cfg.release->signingKey = (dir.path / "missing.pem").string();
  const Response broken = Service(cfg, pinnedClock).handle(Request{"GET", "/api/client-version", {}, "", true});
  EXPECT_EQ(broken.status, 500);
  // The installer file exists but holds no PEM key, so this takes loadKey()'s second error path,
  // unlike the missing file above.
  EXPECT_EQ(ed25519PublicKey(file.string(), error), "");
  EXPECT_NE(error.find("not an Ed25519 private key"), std::string::npos);
}

TEST(DevService, ConfigErrorsNameTheMember) {
  Config cfg;
  std::string error;
  // The token is a number where a string is expected; the message must give the index of the list
  // entry as well as the member.
  EXPECT_FALSE(parseConfig(json::parse(R"({"users":[{"token":5}]})"), cfg, error));
  EXPECT_EQ(error, "users[0].token: expected a string");
  Config demo;
  std::ifstream in(std::string(ZT_DEVSERVICE_DIR) + "/demo.json");
  // Loading the real demo.json makes this test fail when the file and the parser no longer agree.
  ASSERT_TRUE(parseConfig(json::parse(in), demo, error)) << error;
  EXPECT_EQ(demo.users.at(0).token, "zt-demo-token");
}

}  // namespace
}  // namespace devsvc
