/*
 * Checks the functions that turn numbers, versions and JSON objects into the texts and marks the
 * window shows. They work on their arguments alone, so plain tests do, without the window fixture
 * or a server. Most cases sit at a boundary, such as a rate just below the next unit or a field
 * that is missing.
 */
#include "ui_text.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <utility>

namespace zdesk {
namespace {

// Names the failing row in the messages of the table test below.
std::string dump(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

TEST(UiText, FormatRate) {
  // The unit is chosen before rounding: 1023.7 is below 1024, so it stays in bytes and prints as
  // 1024 B/s. Negative rates show as zero. GB/s is the largest unit, so 3 * 2^40 bytes give 3072.0
  // GB/s.
  const std::pair<double, const char*> cases[] = {
      {0, "0 B/s"},       {-5, "0 B/s"},         {1023, "1023 B/s"},         {1023.7, "1024 B/s"},
      {1536, "1.5 KB/s"}, {1048576, "1.0 MB/s"}, {1073741824.0, "1.0 GB/s"}, {1099511627776.0 * 3, "3072.0 GB/s"},
  };
  for (auto& [v, want] : cases) EXPECT_EQ(format_rate(v).toStdString(), want) << v;
  // A value that is not a number counts as a rate of zero.
  EXPECT_EQ(format_rate_json(QJsonValue("fast")), "0 B/s");
  EXPECT_EQ(format_rate_json(QJsonValue(2048)), "2.0 KB/s");
}

TEST(UiText, VersionTupleAndComparison) {
  using V = std::vector<std::int64_t>;
  // Each dotted part gives its leading digits, and the first part without any ends the tuple:
  // "3rc1.7" is {3, 7}, "2.x.9" is {2}. If nothing is left, the result is {0}.
  EXPECT_EQ(version_tuple("2.4-beta"), (V{2, 4}));
  EXPECT_EQ(version_tuple(" 2.5.1 "), (V{2, 5, 1}));
  EXPECT_EQ(version_tuple("2.10"), (V{2, 10}));
  EXPECT_EQ(version_tuple("v2.5"), (V{0}));
  EXPECT_EQ(version_tuple("3rc1.7"), (V{3, 7}));
  EXPECT_EQ(version_tuple("2.x.9"), (V{2}));
  EXPECT_EQ(version_tuple(""), (V{0}));
  EXPECT_TRUE(is_newer("2.5.1", "2.5"));
  // A trailing zero does not make a version newer, and parts compare as numbers, so 2.10 is above
  // 2.9.
  EXPECT_FALSE(is_newer("2.5.0", "2.5"));
  EXPECT_TRUE(is_newer("2.10", "2.9"));
  EXPECT_FALSE(is_newer("2.5", "2.5"));
  EXPECT_FALSE(is_newer("2.4.9", "2.5"));
}

TEST(UiText, ToggleShortTextAndModes) {
  EXPECT_EQ(toggle_short_text("开启游戏加速"), "开启");
  EXPECT_EQ(toggle_short_text("重连中… / 取消"), "取消");
  EXPECT_EQ(toggle_short_text("正在断开…"), "正在断开…");
  EXPECT_EQ(toggle_short_text("其他"), "其他");
  // Only "full" depends on the flag; a mode the function does not know passes through unchanged.
  EXPECT_EQ(clamp_mode("full", false), "split");
  EXPECT_EQ(clamp_mode("full", true), "full");
  EXPECT_EQ(clamp_mode("split", false), "split");
  EXPECT_EQ(clamp_mode("odd", false), "odd");
  EXPECT_EQ(chan_label(QJsonObject{{"chan_mode", "wg"}}), "隧道加速");
  EXPECT_EQ(chan_label(QJsonObject{{"chan_mode", "direct"}}), "直连（无加速）");
  EXPECT_EQ(chan_label(QJsonObject()), "隧道加速");
}

TEST(UiText, NodeMarksAndLines) {
  // A fixed clock, so the age of each check is exact: an offline report 300 s old still counts,
  // one 660 s old is "unknown". A time in the future counts as fresh, a missing or non-numeric one
  // as unknown. A good delay measurement turns even a fresh "offline" into "online".
  const double now = 1'700'000'000;
  const QString jp = QString::fromUtf8("\U0001F1EF\U0001F1F5");
  struct Case {
    QJsonObject node;
    bool delay_ok;
    const char* mark;
    QStringList lines;
  };
  const Case cases[] = {
      {{{"region", "JP"}, {"status", "offline"}, {"last_check", now - 300}}, false, "offline", {jp, "离线", "日本"}},
      {{{"region", "JP"}, {"status", "offline"}, {"last_check", now - 660}}, false, "unknown", {jp, "未知", "日本"}},
      {{{"region", "br"}, {"status", "ONLINE"}, {"last_check", now}}, false, "online", {"☁", "br"}},
      {{{"status", "online"}, {"last_check", now + 5000}}, false, "online", {"☁", "--"}},
      {{{"region", "jp"}, {"status", "online"}}, false, "unknown", {jp, "未知", "日本"}},
      {{{"region", "jp"}, {"status", "online"}, {"last_check", "soon"}}, false, "unknown", {jp, "未知", "日本"}},
      {{{"region", "jp"}, {"status", "offline"}, {"last_check", now}}, true, "online", {jp, "日本"}},
      {{{"region", "jp"}, {"status", "busy"}, {"last_check", now}}, false, "unknown", {jp, "未知", "日本"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node_mark(c.node, c.delay_ok, now), c.mark) << dump(c.node);
    // Uses the expected mark, not the computed one, so an error in node_mark() does not also show
    // up here.
    EXPECT_EQ(node_lines(c.node, c.mark), c.lines) << dump(c.node);
  }
}

TEST(UiText, ConnectedNodeMatching) {
  const QJsonObject jp{{"region", "jp"}, {"name", "Tokyo"}};
  // Fields missing or empty in the second object are not compared, so an empty one matches a node
  // that has a region and a name. The last case has neither and does not match. Regions ignore
  // case.
  EXPECT_TRUE(matches_connected_node(jp, QJsonObject()));
  EXPECT_TRUE(matches_connected_node(jp, QJsonObject{{"region", "JP"}}));
  EXPECT_TRUE(matches_connected_node(jp, QJsonObject{{"name", "Tokyo"}, {"region", ""}}));
  EXPECT_FALSE(matches_connected_node(jp, QJsonObject{{"region", "hk"}}));
  EXPECT_FALSE(matches_connected_node(jp, QJsonObject{{"region", "jp"}, {"name", "Osaka"}}));
  EXPECT_FALSE(matches_connected_node(QJsonObject{{"id", "x"}}, QJsonObject()));
}

}  // namespace
}  // namespace zdesk
