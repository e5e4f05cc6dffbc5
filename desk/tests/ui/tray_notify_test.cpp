/*
 * Drives the tray notifications with a clock and an output that the fixture replaces, so minutes
 * of cooldown pass by adding to a number. Each delivered message lands in shown as title|text,
 * which lets the tests compare both the return value and what really came out.
 */
#include "tray_notify.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "testing/ui_env.h"

namespace zdesk {
namespace {

class TrayNotifyTest : public uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The clock reads the member at each call, so a test moves time by changing now.
    tray_notify_set_clock([this] { return now; });
    tray_notify_set_sink([this](const QString& t, const QString& x, bool) { shown << t + "|" + x; });
  }
  double now = 1000;
  QStringList shown;
};

TEST_F(TrayNotifyTest, RepeatsAreHeldBackForTheCooldown) {
  EXPECT_TRUE(tray_notify(nullptr, "Zintrail · 通道异常", "A", 10000, true));
  now += 100;
  EXPECT_FALSE(tray_notify(nullptr, "Zintrail · 通道异常", "A", 10000, true));
  // The cooldown belongs to the pair of title and text, so a new text under the same title passes
  // at once.
  EXPECT_TRUE(tray_notify(nullptr, "Zintrail · 通道异常", "B", 10000, true));  // another text, same title
  now += 80;                                                                   // 180 s after the first
  EXPECT_TRUE(tray_notify(nullptr, "Zintrail · 通道异常", "A", 10000, true));
  EXPECT_EQ(shown, QStringList({"Zintrail · 通道异常|A", "Zintrail · 通道异常|B", "Zintrail · 通道异常|A"}));
  EXPECT_EQ(log_text().count("[NOTIFY] 冷却期内跳过: Zintrail · 通道异常"), 1);
}

TEST_F(TrayNotifyTest, ChatterAndSwitchedOffNotificationsAreDropped) {
  // The sixth argument marks the call that is dropped under the default switches; the same call
  // passes below once both switches are on.
  EXPECT_FALSE(tray_notify(nullptr, "Zintrail · 加速中", "game", 6000, false, true));
  tray_notify_set_switches(false, false);
  EXPECT_FALSE(tray_notify(nullptr, "Zintrail · 加速已开启", "ok"));
  tray_notify_set_switches(true, true);
  EXPECT_TRUE(tray_notify(nullptr, "Zintrail · 加速中", "game", 6000, false, true));
  EXPECT_EQ(shown.size(), 1);
}

TEST_F(TrayNotifyTest, OldPairsAreForgotten) {
  tray_notify(nullptr, "t", "1");
  now += 500;
  tray_notify(nullptr, "t", "2");
  EXPECT_EQ(tray_notify_remembered(), 2);
  // The clock reads 1721: the pair from 1000 is 721 s old and goes, the one from 1500 is 221 s old
  // and stays beside the new one.
  now += 721 - 500;  // the first pair is now more than 720 s old
  tray_notify(nullptr, "t", "3");
  EXPECT_EQ(tray_notify_remembered(), 2);
}

}  // namespace
}  // namespace zdesk
