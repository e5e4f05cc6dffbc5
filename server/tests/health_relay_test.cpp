// The health probe against the real engine and a real relay: "up" with a delay while the relay answers,
// "pending" once it is gone, and "down" with the UDP explanation when the handshake wait runs out. The
// give-up time is reached by handing the cycle a later clock reading instead of waiting 90 s. The engine
// listens on the template's fixed ports, so this test holds the "engine_ports" resource lock.
#include <gtest/gtest.h>

#include "api/api.h"
#include "devservice_fixture.h"
#include "log.h"
#include "monitor/health.h"
#include "relay_fixture.h"
#include "server_process.h"
#include "session/hooks.h"
#include "settings.h"
#include "tunnel/tunnel.h"

namespace {

using nlohmann::json;
using namespace zt::testing;
using zt::relay::CommandResult;
using zt::relay::Relay;
using zt::relay::RunCommand;

TEST(HealthAgainstRelay, UpWhileTheRelayAnswersThenPendingThenDown) {
  if (!zt::relay::NamespacesAllowed())
    GTEST_SKIP() << "network namespaces cannot be created here (ip netns add refused)";
  Relay relay("hl");
  ASSERT_TRUE(relay.ok()) << "relay did not come up";
  DevService svc(baseServiceConfig(), relay.DevServiceFlags());
  TempDir run;
  copyTemplate(run.path);
  zt::settings().runDir = run.path;
  zt::logInit();
  zt::resetSessionHooks();
  zt::hooks().startPortLearner = [](const json&, const std::set<std::string>&) {};
  zt::hooks().stopPortLearner = [] {};

  json a = zt::handleStart({{"token", "tok-a"}, {"worker_url", svc.base()}});
  ASSERT_EQ(a["success"], true) << a.dump();
  // The probe goes through the engine's WireGuard endpoint to the relay's own 204 page: the build's
  // probe URL is a loopback address of this machine, which no relay could reach.
  const std::string probeURL = relay.HttpBase() + "/generate_204";
  auto probe = [&](const std::string& tag) { return zt::channelHealthy(tag, 3000, zt::clashAPIBase, probeURL); };
  for (int i = 0; i < 5 && zt::currentHealth().State != "up"; ++i) zt::refreshHealth(probe);

  json st = zt::handleStatus();
  EXPECT_EQ(st["tunnel_state"], "up") << st.dump();
  EXPECT_EQ(st["tunnel_ok"], true);
  EXPECT_TRUE(st["tunnel_ms"].is_number_integer() && st["tunnel_ms"].get<int>() > 0) << st.dump();

  relay.Down();
  auto now = zt::HealthClock::now();
  zt::refreshHealth(probe, now);
  st = zt::handleStatus();
  EXPECT_EQ(st["tunnel_state"], "pending") << st.dump();
  EXPECT_EQ(st["tunnel_ok"], false);
  EXPECT_TRUE(st["tunnel_ms"].is_null());

  zt::refreshHealth(probe, now + zt::handshakeGiveUp + std::chrono::seconds(1));
  st = zt::handleStatus();
  EXPECT_EQ(st["tunnel_state"], "down") << st.dump();
  EXPECT_NE(st["tunnel_reason"].get<std::string>().find("隧道握手始终未完成"), std::string::npos) << st.dump();

  EXPECT_EQ(zt::handleStop({})["success"], true);
  zt::stopServices();
  zt::resetSessionHooks();
}

}  // namespace
