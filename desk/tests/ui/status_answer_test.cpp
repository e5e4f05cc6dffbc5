/*
 * Checks how loosely typed backend answers are read: mode limits, channel labels, truthiness and
 * text conversion, with defaults for absent members.
 */
#include "status_answer.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <utility>

namespace zdesk {
namespace {

TEST(StatusAnswer, ModesAndChannelWording) {
  EXPECT_EQ(clamp_mode("full", false), "split");
  EXPECT_EQ(clamp_mode("full", true), "full");
  EXPECT_EQ(clamp_mode("split", false), "split");
  // Without the permission flag full drops to split, but an unknown mode passes through unchanged.
  EXPECT_EQ(clamp_mode("odd", false), "odd");
  EXPECT_EQ(chan_label(QJsonObject{{"chan_mode", "wg"}}), "隧道加速");
  EXPECT_EQ(chan_label(QJsonObject{{"chan_mode", "direct"}}), "直连（无加速）");
  // An absent chan_mode is labelled as the tunnel, not as direct.
  EXPECT_EQ(chan_label(QJsonObject()), "隧道加速");
}

TEST(StatusAnswer, TruthAndTextOfLooselyTypedMembers) {
  EXPECT_FALSE(json_truthy(QJsonValue()));
  EXPECT_FALSE(json_truthy(QJsonValue(0)));
  EXPECT_FALSE(json_truthy(QJsonValue("")));
  EXPECT_TRUE(json_truthy(QJsonValue(1)));
  EXPECT_TRUE(json_truthy(QJsonValue("x")));
  EXPECT_EQ(json_text(QJsonObject{{"n", 42.0}}, "n"), "42");
  EXPECT_EQ(json_text(QJsonObject{{"n", 1.5}}, "n"), "1.5");
  EXPECT_EQ(json_text(QJsonObject{}, "n"), "");
  EXPECT_TRUE(reports_active_session(QJsonObject{{"mode", "split"}, {"chan_mode", "direct"}}));
  // A mode alone does not prove a session; the case above differs by also carrying chan_mode.
  EXPECT_FALSE(reports_active_session(QJsonObject{{"mode", "split"}}));
}

}  // namespace
}  // namespace zdesk
