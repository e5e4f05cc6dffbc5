/*
 * Pins down the connection states from two sides: which changes the state machine accepts, and
 * what the button, status text and badge show for each state. The expected values are written out
 * in full here instead of being taken from the code under test, so a changed rule, text or colour
 * fails until this copy is changed too. The tests share only the list of states and can run in any
 * order.
 */
#include "vpn_state.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zdesk {
namespace {

using S = VpnState;
// The transition test is only as complete as this list: a state left out here would go unchecked
// both as source and as target.
const S kAll[] = {S::DISCONNECTED,      S::CONNECTING,       S::CONNECTED, S::DISCONNECTING, S::RECONNECTING,
                  S::CONNECTION_FAILED, S::DISCONNECT_ERROR, S::UNKNOWN,   S::UNAUTHORIZED};

TEST(VpnState, TransitionTableIsExactlyTheAllowedSet) {
  // No pair leads to UNKNOWN or UNAUTHORIZED, so those two are entered by force only, and no state
  // leads to itself.
  const std::set<std::pair<S, S>> allowed = {
      {S::UNKNOWN, S::DISCONNECTED},           {S::DISCONNECTED, S::CONNECTING},
      {S::CONNECTING, S::CONNECTED},           {S::CONNECTING, S::CONNECTION_FAILED},
      {S::CONNECTING, S::DISCONNECTED},        {S::CONNECTED, S::DISCONNECTING},
      {S::CONNECTED, S::RECONNECTING},         {S::CONNECTED, S::DISCONNECT_ERROR},
      {S::DISCONNECTING, S::DISCONNECTED},     {S::DISCONNECTING, S::DISCONNECT_ERROR},
      {S::RECONNECTING, S::CONNECTED},         {S::RECONNECTING, S::DISCONNECTED},
      {S::RECONNECTING, S::CONNECTION_FAILED}, {S::CONNECTION_FAILED, S::CONNECTING},
      {S::CONNECTION_FAILED, S::DISCONNECTED}, {S::DISCONNECT_ERROR, S::DISCONNECTED},
      {S::DISCONNECT_ERROR, S::DISCONNECTING}, {S::UNAUTHORIZED, S::DISCONNECTED},
  };
  // Nine states give 81 ordered pairs, of which 18 must be legal and 63 refused, so an extra entry
  // in the table fails just as a missing one does.
  for (S from : kAll) {
    for (S to : kAll) {
      EXPECT_EQ(is_legal_transition(from, to), allowed.count({from, to}) == 1)
          << state_name(from) << " -> " << state_name(to);
    }
  }
}

TEST(VpnState, RefusedChangeIsReportedAndKeepsTheState) {
  std::vector<std::string> lines;
  VpnStateMachine m([&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(m.state(), S::UNKNOWN);
  EXPECT_TRUE(m.set(S::DISCONNECTED, false));
  EXPECT_TRUE(m.set(S::CONNECTED, true));  // forced changes ignore the table
  EXPECT_FALSE(m.set(S::CONNECTING, false));
  EXPECT_EQ(m.state(), S::CONNECTED);
  // One line after three calls shows that neither the legal nor the forced change was reported.
  // ASSERT stops the test here on a mismatch, before lines[0] could read an empty vector.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "忽略非法状态转换: CONNECTED -> CONNECTING");
  EXPECT_FALSE(m.set(S::CONNECTED, false));  // the same state is not in the table either
  EXPECT_TRUE(m.set(S::CONNECTED, true));
}

TEST(VpnState, LooksOfEveryState) {
  struct Case {
    S state;
    const char *text, *colour, *button, *bg;
  };
  const Case cases[] = {
      {S::DISCONNECTED, "未连接", "#ff5b66", "开启游戏加速", "#2563eb"},
      {S::CONNECTING, "连接中", "#ffb020", "连接中… / 取消", "#d97706"},
      {S::CONNECTED, "已连接", "#25d680", "关闭游戏加速", "#dc3545"},
      {S::DISCONNECTING, "断开中", "#ffb020", "正在断开…", "#d97706"},
      {S::RECONNECTING, "重连中", "#ffb020", "重连中… / 取消", "#d97706"},
      {S::CONNECTION_FAILED, "连接失败", "#ff5b66", "重试连接", "#2563eb"},
      {S::DISCONNECT_ERROR, "断开失败", "#ff5b66", "重试断开", "#2563eb"},
      {S::UNAUTHORIZED, "未认证", "#ffb020", "开启游戏加速", "#33406a"},
      {S::UNKNOWN, "未连接", "#ff5b66", "开启游戏加速", "#2563eb"},
  };
  for (const Case& c : cases) {
    StateLook l = state_look(c.state);
    EXPECT_STREQ(l.status_text, c.text) << state_name(c.state);
    EXPECT_STREQ(l.status_colour, c.colour) << state_name(c.state);
    EXPECT_STREQ(l.button_text, c.button) << state_name(c.state);
    EXPECT_STREQ(l.bg_normal, c.bg) << state_name(c.state);
  }
  // The hover, pressed and disabled colours are not in the table above, so the whole style sheet
  // is compared once, for CONNECTED.
  EXPECT_EQ(button_style(state_look(S::CONNECTED)),
            "QPushButton{background:#dc3545;color:white;border:none;border-radius:42px;padding:0;font-weight:bold;}"
            "QPushButton:hover{background:#ef4444;}QPushButton:pressed{background:#b91c1c;padding-top:2px;}"
            "QPushButton:disabled{background:#33406a;color:#8994b2;}");
}

TEST(VpnState, BadgeFollowsState) {
  EXPECT_STREQ(badge_look(S::CONNECTED).text, "●  在线");
  for (S s : {S::CONNECTING, S::RECONNECTING}) EXPECT_STREQ(badge_look(s).text, "●  连接中");
  EXPECT_STREQ(badge_look(S::DISCONNECTING).text, "●  断开中");
  // A failed disconnect counts as offline here, though the tunnel may still be up.
  for (S s : {S::DISCONNECTED, S::UNKNOWN, S::UNAUTHORIZED, S::CONNECTION_FAILED, S::DISCONNECT_ERROR}) {
    EXPECT_STREQ(badge_look(s).text, "●  离线");
  }
  EXPECT_EQ(badge_style(badge_look(S::CONNECTED)),
            "QLabel{color:#25d680;background:#123f3a;border-radius:14px;padding:8px 13px;font-family:'Segoe UI';"
            "font-size:10pt;font-weight:bold;}");
}

}  // namespace
}  // namespace zdesk
