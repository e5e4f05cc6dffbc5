/*
 * Checks the wording and colours shown for a session. Most cases pass a backend status object
 * through session_health, then hand the result to the functions that build the status line, badge,
 * health text, games text and tray look. Those functions also take the window state or a capture
 * problem, either of which can override what the health says.
 */
#include "session_look.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <utility>

namespace zdesk {
namespace {

// The unit is picked before rounding: 1023.7 is below 1024, so it stays in bytes and prints as
// 1024 B/s. Negative rates show as zero, and GB/s is the largest unit, so three times 1024 GB
// prints as 3072.0 GB/s.
TEST(SessionLook, FormatRate) {
  const std::pair<double, const char*> cases[] = {
      {0, "0 B/s"},       {-5, "0 B/s"},         {1023, "1023 B/s"},         {1023.7, "1024 B/s"},
      {1536, "1.5 KB/s"}, {1048576, "1.0 MB/s"}, {1073741824.0, "1.0 GB/s"}, {1099511627776.0 * 3, "3072.0 GB/s"},
  };
  for (auto& [v, want] : cases) EXPECT_EQ(format_rate(v).toStdString(), want) << v;
  EXPECT_EQ(format_rate_json(QJsonValue("fast")), "0 B/s");
  EXPECT_EQ(format_rate_json(QJsonValue(2048)), "2.0 KB/s");
}

TEST(SessionLook, ConnectedLooksFollowTheBackend) {
  struct Case {
    QJsonObject status;
    const char* line;
    const char* colour;
    const char* badge;
    const char* health;
  };
  // Pending keeps the green look, and amber needs a tunnel reported down or the direct channel. In
  // direct mode the health text takes its reason from wg_error, with a fixed fallback when that is
  // absent.
  const Case cases[] = {
      {{{"chan_mode", "wg"}, {"tunnel_state", "up"}, {"tunnel_ms", 42}},
       "已连接",
       "#25d680",
       "●  在线",
       "隧道正常 · 42ms"},
      {{{"chan_mode", "wg"}, {"tunnel_state", "pending"}}, "已连接", "#25d680", "●  在线", "隧道握手中…"},
      {{{"chan_mode", "wg"}, {"tunnel_state", "down"}, {"tunnel_reason", "握手未完成"}},
       "已连接 · 隧道不可用",
       "#ffb020",
       "●  直连",
       "隧道不可用: 握手未完成"},
      {{{"chan_mode", "direct"}, {"wg_error", "注册失败"}, {"tunnel_state", "down"}},
       "已连接 · 直连（未加速）",
       "#ffb020",
       "●  直连",
       "未走隧道: 注册失败"},
      {{{"chan_mode", "direct"}}, "已连接 · 直连（未加速）", "#ffb020", "●  直连", "未走隧道: 未注册"},
      // Nothing reported yet, or a stale snapshot: no figure is made up.
      {{}, "已连接", "#25d680", "●  在线", "隧道  --"},
      {{{"chan_mode", "wg"}, {"tunnel_state", "up"}, {"tunnel_stale", true}},
       "已连接",
       "#25d680",
       "●  在线",
       "隧道  --"},
  };
  for (const Case& k : cases) {
    const SessionHealth h = session_health(k.status);
    const StatusLine line = connected_status(h, std::nullopt);
    EXPECT_EQ(line.text, k.line);
    EXPECT_EQ(line.colour, k.colour);
    // The badge text is a C string, so EXPECT_STREQ is needed to compare characters instead of
    // pointers.
    EXPECT_STREQ(connected_badge(h).text, k.badge);
    EXPECT_EQ(health_text(VpnState::CONNECTED, h), k.health);
  }
  // Outside CONNECTED the tunnel figure is withheld even if the status says up.
  EXPECT_EQ(health_text(VpnState::DISCONNECTED, session_health({{"tunnel_state", "up"}})), "隧道  --");
  EXPECT_EQ(connected_status({}, QStringLiteral("无代理")).text, "已连接 · 未接管流量");
  EXPECT_EQ(delay_text(std::nullopt), "延迟  --");
  // Zero counts as no measurement, the same as an absent delay.
  EXPECT_EQ(delay_text(0), "延迟  --");
  EXPECT_EQ(delay_text(37), "延迟  37ms");
}

TEST(SessionLook, GamesAndWhetherTheyAreAccelerated) {
  const QJsonArray games{"Hearthstone.exe", "Diablo IV.exe"};
  // The .exe suffix is dropped, and Diablo IV comes first although the array lists it second.
  EXPECT_EQ(games_text(VpnState::CONNECTED, session_health({{"chan_mode", "wg"}, {"games_running", games}})),
            "正在加速: Diablo IV、Hearthstone");
  EXPECT_EQ(games_text(VpnState::CONNECTED, session_health({{"chan_mode", "direct"}, {"games_running", games}})),
            "运行中（直连，未加速）: Diablo IV、Hearthstone");
  EXPECT_EQ(games_text(VpnState::CONNECTED, session_health({{"chan_mode", "wg"}})), "未检测到运行中的游戏");
  // Running games are still reported here, but the text is empty because the window is not
  // connected.
  EXPECT_EQ(games_text(VpnState::DISCONNECTED, session_health({{"games_running", games}})), "");
}

TEST(SessionLook, TrayFollowsStateAndChannel) {
  EXPECT_EQ(tray_look(VpnState::DISCONNECTED, {}), TrayLook::off);
  EXPECT_EQ(tray_look(VpnState::DISCONNECTING, {}), TrayLook::connecting);
  EXPECT_EQ(tray_look(VpnState::CONNECTED, session_health({{"chan_mode", "wg"}})), TrayLook::accelerated);
  EXPECT_EQ(tray_look(VpnState::CONNECTED, session_health({{"chan_mode", "direct"}})), TrayLook::direct);
  EXPECT_FALSE(tray_connection_action(VpnState::DISCONNECTING).enabled);
  EXPECT_FALSE(tray_connection_action(VpnState::UNAUTHORIZED).enabled);
  EXPECT_EQ(tray_connection_action(VpnState::CONNECTING).text, "取消连接");
  EXPECT_EQ(mode_hint_text("full"), "全局模式: 游戏走隧道加速，其余直连");
  EXPECT_EQ(mode_hint_text("full", "直连（无加速）"), "全局模式: 游戏走直连（无加速），其余直连");
}

}  // namespace
}  // namespace zdesk
