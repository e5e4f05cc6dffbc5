// The backend's engine calls: flags, tunnel state, health and log lines around a real engine.
#include "session/engine.h"

#include <gmock/gmock.h>

#include "api/api.h"
#include "doc_fixture.h"
#include "document/jsonw.h"
#include "engine_doc.h"
#include "engine_host/host.h"
#include "monitor/health.h"
#include "service/httpclient.h"
#include "settings.h"
#include "testing/loop_support.h"
#include "tunnel/tunnel.h"

namespace zt {
namespace {
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zt::testing::engineDoc;
using zt::testing::freeLoopbackPort;
using zt::testing::listening;

// Adds a real engine to the document fixture and resets the process-wide state that one test would
// otherwise hand to the next: the running flag, simulate mode and the tunnel's recorded modes.
class Core : public zt::testing::DocFixture {
 protected:
  // The base goes first because it opens the log and points runDir at the private directory. The
  // two globals are reset here as well as in TearDown, so a test never depends on what ran before
  // it in the process.
  void SetUp() override {
    DocFixture::SetUp();
    settings().simulateMode = false;
    coreRunning = false;
  }
  // The engine stops before the base closes the log and deletes the run directory. Stopping
  // through engine_host bypasses coreStop, so the flag is cleared by hand; this also cleans up
  // after a test that ended early on a failed ASSERT.
  void TearDown() override {
    engine_host::Stop();
    coreRunning = false;
    settings().simulateMode = false;
    {
      // Both modes are read and written under this mutex. StartAndStopCorvexFromTheTemplate
      // expects an empty runMode, which holds only if an earlier "split" was cleared here.
      std::lock_guard lk(tunnel().mu);
      tunnel().chanMode.clear();
      tunnel().runMode.clear();
    }
    DocFixture::TearDown();
  }
  uint16_t mixed = freeLoopbackPort(), api = freeLoopbackPort();
};

// The fingerprint is computed from the text before any start, so the two equal lines show that it
// depends on the document and not on the run.
TEST_F(Core, StartLogsTheFingerprintAndTheSameDocumentAgain) {
  std::string doc = engineDoc(mixed, api);
  std::string fp = engine_host::Fingerprint(doc);
  auto first = coreStart(doc);
  EXPECT_TRUE(first.ok) << first.error;
  EXPECT_TRUE(coreRunning);
  EXPECT_TRUE(coreStart(doc).ok);
  std::string line = "[CX] 内核已启动 (配置指纹 " + fp + ")";
  EXPECT_THAT(takeLog(), ElementsAre(line, line));
}

// The failing start comes while an engine is running: the old engine does not survive it, so the
// flag drops and the mixed port closes.
TEST_F(Core, AFailedStartClearsTheFlagAndLogsOnce) {
  ASSERT_TRUE(coreStart(engineDoc(mixed, api)).ok);
  // Drops the line of the successful start, so that ElementsAre below sees the failure alone.
  takeLog();
  auto r = coreStart("   ");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "empty config");
  EXPECT_FALSE(coreRunning);
  EXPECT_FALSE(listening(mixed));
  EXPECT_THAT(takeLog(), ElementsAre("[CX] 内核启动失败: empty config"));
  // One byte over the limit: 4194304 + 1 = 4194305 bytes. The leading brace keeps this from being
  // the blank document tested above, so the size check has to answer.
  std::string big(engine_host::kMaxDocumentBytes + 1, ' ');
  big[0] = '{';
  EXPECT_EQ(coreStart(big).error, "config too large (>4194304 bytes)");
}

TEST_F(Core, StartConfigRecordsTheModeAndStopReleasesEverything) {
  auto doc = nlohmann::json::parse(engineDoc(mixed, api));
  EXPECT_EQ(coreStartConfig(doc, "split"), nlohmann::json({{"success", true}, {"message", "内核已启动"}}));
  EXPECT_EQ(snapshot().runMode, "split");
  EXPECT_TRUE(listening(api));
  takeLog();
  EXPECT_EQ(coreStop(), nlohmann::json({{"success", true}, {"message", "内核已停止"}}));
  EXPECT_FALSE(coreRunning);
  EXPECT_FALSE(listening(mixed));
  EXPECT_FALSE(listening(api));
  EXPECT_THAT(takeLog(), ElementsAre("[CX] 内核已停止"));

  // Well-formed JSON that the engine refuses. Its error text is not pinned, only that there is
  // one. Asking for "full" makes a wrongly recorded mode visible, since the stop above left
  // "split" in place.
  auto badDoc = nlohmann::json::parse(R"({"inbounds":[{"type":"socks"}]})");
  auto bad = coreStartConfig(badDoc, "full");
  EXPECT_EQ(bad["success"], false);
  EXPECT_FALSE(bad["error"].get<std::string>().empty());
  EXPECT_EQ(snapshot().runMode, "split") << "a failed start leaves the recorded mode alone";
}

// The engine API answers only with the secret the backend put into the document: a fresh one for each
// engine run, the same while the engine runs (an unchanged document is not restarted), the template's own
// when it sets one.
// The status call's proxy answer is refreshed as soon as the engine starts or stops: the probe loop runs
// here without a beat, so only the engine calls can make it probe again.
TEST_F(Core, TheProxyProbeRunsAgainRightAfterEveryStartAndStop) {
  auto probes = std::make_shared<std::atomic<int>>(0);
  zt::startProxyProbe(zt::testing::wakeOnlyClock(), [probes, port = mixed] {
    ++*probes;
    return proxyOK(std::chrono::seconds(3), port);
  });
  // The first probe must finish while nothing listens. If it could run after the start, a true
  // answer would not prove that the start woke the loop.
  ASSERT_TRUE(zt::testing::eventually([&] { return probes->load() == 1; }));
  EXPECT_FALSE(proxyAnswered());
  ASSERT_TRUE(coreStart(engineDoc(mixed, api)).ok);
  EXPECT_TRUE(zt::testing::eventually([] { return proxyAnswered(); }));
  coreStop();
  EXPECT_TRUE(zt::testing::eventually([] { return !proxyAnswered(); }));
  zt::stopProxyProbe();
}

TEST_F(Core, EngineApiNeedsTheSecretOfItsRun) {
  // An empty argument sends no Authorization header at all, so a missing secret and a wrong one
  // are separate cases.
  auto status = [&](const std::string& secret) {
    httpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(api) + "/version";
    if (!secret.empty()) req.headers.emplace_back("Authorization", "Bearer " + secret);
    return httpClient::send(req).status;
  };
  auto doc = nlohmann::json::parse(engineDoc(mixed, api));
  ASSERT_EQ(coreStartConfig(doc, "split")["success"], true);
  std::string first = engineApiSecret();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(doc["experimental"]["clash_api"]["secret"], first) << "the started document carries it";
  EXPECT_EQ(status(""), 401);
  EXPECT_EQ(status("wrong"), 401);
  EXPECT_EQ(status(first), 200);
  EXPECT_EQ(handleClashSecret(), (nlohmann::json{{"success", true}, {"secret", first}}));

  std::string fingerprint = engine_host::FingerprintNow();
  // Parsed anew, so it does not carry the first run's secret. The backend has to put the running
  // engine's secret in again, or the fingerprint would change and force a restart.
  auto again = nlohmann::json::parse(engineDoc(mixed, api));
  ASSERT_EQ(coreStartConfig(again, "split")["success"], true);
  EXPECT_EQ(engineApiSecret(), first);
  EXPECT_EQ(engine_host::FingerprintNow(), fingerprint) << "no restart for the same document";

  coreStop();
  auto next = nlohmann::json::parse(engineDoc(mixed, api));
  ASSERT_EQ(coreStartConfig(next, "split")["success"], true);
  EXPECT_NE(engineApiSecret(), first) << "a new engine run draws a new secret";
  EXPECT_EQ(status(first), 401);
  coreStop();

  auto own = nlohmann::json::parse(engineDoc(mixed, api));
  own["experimental"]["clash_api"]["secret"] = "template-secret";
  ASSERT_EQ(coreStartConfig(own, "split")["success"], true);
  EXPECT_EQ(engineApiSecret(), "template-secret");
  EXPECT_EQ(status("template-secret"), 200);
}

TEST_F(Core, StartAndStopCorvexFromTheTemplate) {
  // A template whose rules and final name the tunnel: the direct-only start points them at "direct".
  auto tpl = nlohmann::json::parse(engineDoc(mixed, api));
  tpl["outbounds"].push_back({{"type", "direct"}, {"tag", "ss-out"}});
  // No outbound in this template is tagged wg-ep, so the final route has a target only after it is
  // rewritten to "direct".
  tpl["route"]["final"] = "wg-ep";
  tpl["route"]["rules"] = {{{"process_name", {"game.exe"}}, {"outbound", "ss-out"}}};
  writeTemplate(tpl.dump());
  EXPECT_EQ(startCorvex(), nlohmann::json({{"success", true}, {"message", "内核已启动"}}));
  EXPECT_TRUE(coreRunning);
  EXPECT_EQ(snapshot().chanMode, "direct");
  EXPECT_EQ(snapshot().runMode, "");

  EXPECT_EQ(stopCorvex(), nlohmann::json({{"success", true}, {"message", "内核已停止"}}));
  EXPECT_FALSE(coreRunning);
  EXPECT_EQ(snapshot().chanMode, "");
  // A stale snapshot would give an empty State, so "down" with a reason shows that the stop stored
  // a health result of its own.
  auto h = currentHealth();
  EXPECT_EQ(h.State, "down");
  EXPECT_EQ(h.Reason, "内核已停止, 游戏流量当前直连。");
  EXPECT_FALSE(h.OK);
}

// SetUp recreated the run directory empty and nothing writes a template into it, so loading is the
// step that fails.
TEST_F(Core, StartCorvexWithoutTemplateReportsTheLoadError) {
  auto r = startCorvex();
  EXPECT_EQ(r["success"], false);
  EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("模板缺失: "));
  EXPECT_FALSE(coreRunning);
}

// A usable template, a "wg" channel and an "up" health are planted first. A real start would open
// the API port, and a real stop would clear the channel and set health to "down", so any side
// effect shows.
TEST_F(Core, SimulateModeTouchesNothing) {
  settings().simulateMode = true;
  writeTemplate(engineDoc(mixed, api));
  {
    std::lock_guard lk(tunnel().mu);
    tunnel().chanMode = "wg";
  }
  healthSnapshot up;
  up.OK = true;
  up.State = "up";
  setHealth(up);
  EXPECT_EQ(startCorvex(), nlohmann::json({{"success", true}, {"message", "模拟模式: 内核已启动"}}));
  EXPECT_FALSE(coreRunning);
  EXPECT_FALSE(listening(api));
  EXPECT_EQ(stopCorvex(), nlohmann::json({{"success", true}, {"message", "模拟模式: 服务已停止"}}));
  EXPECT_EQ(snapshot().chanMode, "wg");
  EXPECT_EQ(currentHealth().State, "up");
}

}  // namespace
}  // namespace zt
