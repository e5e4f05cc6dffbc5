/*
 * Table-driven checks of how a node's JSON becomes an availability mark and display lines, and of
 * how it is matched to the node a session reports. The clock is passed in as a fixed number, so
 * age limits are tested without waiting.
 */
#include "node_text.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <utility>

namespace zdesk {
namespace {

std::string dump(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

TEST(NodeText, NodeMarksAndLines) {
  const double now = 1'700'000'000;
  const QString jp = QString::fromUtf8("\U0001F1EF\U0001F1F5");
  struct Case {
    QJsonObject node;
    bool delay_ok;
    const char* mark;
    QStringList lines;
  };
  // With the same offline status, an age of 300 s keeps the mark and 660 s turns it into unknown,
  // so the cutoff lies between them. A missing or non-numeric last_check also gives unknown, while
  // a successful delay probe overrides a reported offline.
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
    // Takes the expected mark, not the computed one, so a wrong node_mark cannot also upset this
    // check.
    EXPECT_EQ(node_lines(c.node, c.mark), c.lines) << dump(c.node);
  }
}

TEST(NodeText, ConnectedNodeMatching) {
  const QJsonObject jp{{"region", "jp"}, {"name", "Tokyo"}};
  EXPECT_TRUE(matches_connected_node(jp, QJsonObject()));
  EXPECT_TRUE(matches_connected_node(jp, QJsonObject{{"region", "JP"}}));
  EXPECT_TRUE(matches_connected_node(jp, QJsonObject{{"name", "Tokyo"}, {"region", ""}}));
  EXPECT_FALSE(matches_connected_node(jp, QJsonObject{{"region", "hk"}}));
  EXPECT_FALSE(matches_connected_node(jp, QJsonObject{{"region", "jp"}, {"name", "Osaka"}}));
  // An empty report matches the Tokyo node above, but not a node that has neither region nor name.
  EXPECT_FALSE(matches_connected_node(QJsonObject{{"id", "x"}}, QJsonObject()));
}

}  // namespace
}  // namespace zdesk
