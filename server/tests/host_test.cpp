// The engine host with the real engine: documents on free loopback ports, checked by connecting to them.
#include "engine_host/host.h"

#include <gtest/gtest.h>

#include "engine_doc.h"

namespace zt::engine_host {
namespace {
using zt::testing::engineDoc;
using zt::testing::freeLoopbackPort;
using zt::testing::listening;

TEST(FastHash, IsTheSha256Prefix) {
  EXPECT_EQ(fastHash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(fastHash("abc"), "ba7816bf8f01cfea");
}

TEST(Fingerprint, IgnoresWhiteSpaceAndKeyOrderButNotContent) {
  EXPECT_EQ(Fingerprint(R"({"b":1,"a":[1,2]})"), Fingerprint(" {\n \"a\" : [1, 2],\t\"b\":1 }\n"));
  EXPECT_NE(Fingerprint(R"({"a":[1,2]})"), Fingerprint(R"({"a":[2,1]})"));
  EXPECT_EQ(Fingerprint("not json"), fastHash("not json"));
  EXPECT_EQ(Fingerprint("x").size(), 16u);
}

TEST(Start, RefusesEmptyAndOversizeDocumentsBeforeParsing) {
  for (const char* empty : {"", "  \n\t "}) {
    auto r = Start(empty);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "empty config");
  }
  std::string doc = R"({"log":{"level":"error"}})";
  std::string exact = doc + std::string(kMaxDocumentBytes - doc.size(), ' ');
  auto ok = Start(exact);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  (void)ok->core->Close();
  auto big = Start(exact + " ");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "config too large (>4194304 bytes)");
}

TEST(Start, PassesEngineErrorsOn) {
  auto unknown = Start(R"({"outbounds":[{"type":"shadowsocks","tag":"ss-out"}]})");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().message.find("shadowsocks"), std::string::npos) << unknown.error().message;
  auto resolved = Start(R"({"services":[{"type":"resolved","tag":"r"}]})");
  ASSERT_FALSE(resolved.ok());
  EXPECT_NE(resolved.error().message.find("resolved service is only supported on Linux"), std::string::npos)
      << resolved.error().message;
}

class Host : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }
  uint16_t mixed = freeLoopbackPort(), api = freeLoopbackPort();
};

TEST_F(Host, StartsStopsAndStartsAgainOnTheSamePortsAtOnce) {
  std::string doc = engineDoc(mixed, api);
  for (int round = 0; round < 2; ++round) {
    auto r = StartOnce(doc);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.fingerprint, Fingerprint(doc));
    EXPECT_EQ(FingerprintNow(), r.fingerprint);
    EXPECT_TRUE(listening(mixed));
    EXPECT_TRUE(listening(api));
    Stop();
    EXPECT_EQ(FingerprintNow(), "");
    EXPECT_FALSE(listening(mixed));
    EXPECT_FALSE(listening(api));
  }
}

TEST_F(Host, SameDocumentKeepsTheEngineAndAChangedOneReplacesIt) {
  std::string doc = engineDoc(mixed, api);
  ASSERT_TRUE(StartOnce(doc).ok);
  // A connection to the running instance tells whether it survived: closing an engine ends its sessions.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(api);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto ask = [&] {
    std::string req = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    char buf[512];
    return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size()) &&
           ::recv(fd, buf, sizeof buf, 0) > 0;
  };
  ASSERT_TRUE(ask());

  std::string reordered = " " + engineDoc(mixed, api) + "\n";
  auto same = StartOnce(reordered);
  EXPECT_TRUE(same.ok);
  EXPECT_EQ(same.fingerprint, Fingerprint(doc));
  EXPECT_TRUE(ask()) << "the same document must leave the engine running";

  auto changed = StartOnce(engineDoc(mixed, api, "warn"));
  ASSERT_TRUE(changed.ok) << changed.error;
  EXPECT_NE(changed.fingerprint, same.fingerprint);
  EXPECT_FALSE(ask()) << "a changed document must replace the engine";
  ::close(fd);
  EXPECT_TRUE(listening(mixed));
  EXPECT_TRUE(listening(api));
}

TEST_F(Host, AFailedRestartLeavesNothingRunning) {
  ASSERT_TRUE(StartOnce(engineDoc(mixed, api)).ok);
  auto bad = StartOnce(R"({"inbounds":[{"type":"mixed","tag":"m","listen_port":"x"}]})");
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.error.empty());
  EXPECT_EQ(bad.fingerprint, Fingerprint(R"({"inbounds":[{"type":"mixed","tag":"m","listen_port":"x"}]})"));
  EXPECT_EQ(FingerprintNow(), "");
  EXPECT_FALSE(listening(mixed));
  // After a failure the same document as before starts afresh.
  EXPECT_TRUE(StartOnce(engineDoc(mixed, api)).ok);
}

}  // namespace
}  // namespace zt::engine_host
