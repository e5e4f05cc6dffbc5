// Release check and installer download against a loopback stub service; the window's update flow.
#include "update.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>
#include <atomic>

#include "main_window.h"
#include "testing/ui_env.h"

namespace zdesk {
namespace {

using uitest::StubReply;
using uitest::StubRequest;
using uitest::wait_until;

std::string payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

QString sha_hex(const std::string& s) {
  return QString::fromLatin1(
      QCryptographicHash::hash(QByteArray::fromStdString(s), QCryptographicHash::Sha256).toHex());
}

QJsonObject record(const QString& url, const QString& sha, qint64 size, const QString& version = "2.6") {
  QJsonObject setup{{"url", url}, {"sha256", sha}};
  if (size) setup["size"] = size;
  return {{"version", version}, {"windows", QJsonObject{{"setup", setup}}}};
}

class UpdateTest : public uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    dir = tmp_.path() + "/Zintrail-update";
  }
  void serve(std::function<StubReply(const StubRequest&)> h) {
    std::lock_guard l(service_mu_);
    service_handler_ = std::move(h);
  }
  QStringList files() const { return QDir(dir).entryList(QDir::Files); }
  QString dir;
};

TEST_F(UpdateTest, OnlyOwnOriginPathsAreAccepted) {
  for (const char* ok : {"/dl/Zintrail-Setup-2.6.exe", "/a@b/x.exe", "/x?y=1"})
    EXPECT_TRUE(is_own_origin_path(ok)) << ok;
  for (const char* bad : {"https://evil.example/x.exe", "//evil.example/x.exe", "dl/x.exe", "/\\evil.example/x",
                          "/a b.exe", "", "javascript:alert(1)", "/x\n.exe"}) {
    EXPECT_FALSE(is_own_origin_path(bad)) << bad;
  }
}

TEST_F(UpdateTest, DownloadVerifiesAndRenames) {
  const std::string body = payload(700'000);  // three 256 KiB reads
  serve([&](const StubRequest& r) {
    StubReply rep;
    rep.content_type = "application/octet-stream";
    rep.parts = {body};
    EXPECT_EQ(r.path, "/dl/Zintrail-Setup-2.6.exe");
    return rep;
  });
  std::vector<std::pair<qint64, qint64>> progress;
  const auto out = download_release(
      record("/dl/Zintrail-Setup-2.6.exe", sha_hex(body).toUpper(), 700'000), dir,
      [&](qint64 d, qint64 t) {
        progress.push_back({d, t});
      },
      [] { return false; });
  ASSERT_TRUE(out.error.isEmpty()) << out.error.toStdString();
  EXPECT_EQ(out.path, dir + "/Zintrail-Setup-2.6.exe");
  EXPECT_EQ(files(), QStringList{"Zintrail-Setup-2.6.exe"});
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(qint64(700'000), qint64(700'000)));
  // A second download of the same name replaces the first.
  const auto again = download_release(record("/dl/Zintrail-Setup-2.6.exe", sha_hex(body), 0), dir, {}, {});
  EXPECT_TRUE(again.error.isEmpty());
  EXPECT_EQ(files(), QStringList{"Zintrail-Setup-2.6.exe"});
}

TEST_F(UpdateTest, BadDownloadsLeaveNothingBehind) {
  const std::string body = payload(5000);
  serve([&](const StubRequest& r) {
    StubReply rep;
    rep.parts = {body};
    if (r.path == "/short") rep.parts = {body.substr(0, 3000)};
    if (r.path == "/missing") rep.status = 404;
    return rep;
  });
  struct Case {
    QJsonObject rec;
    QString error;
  };
  const Case cases[] = {
      {record("/x.exe", sha_hex("other"), 5000), "安装包校验失败 (sha256 不匹配), 已删除, 请重试"},
      {record("/short", sha_hex(body), 5000), "安装包不完整 (3000/5000 字节), 已删除, 请重试"},
      {record("/missing", sha_hex(body), 0), "HTTP 404"},
  };
  for (const Case& c : cases) {
    const auto out = download_release(c.rec, dir, {}, {});
    EXPECT_EQ(out.error, c.error);
    EXPECT_TRUE(out.path.isEmpty());
    EXPECT_TRUE(files().isEmpty()) << files().join(",").toStdString();
  }
}

TEST_F(UpdateTest, MissingDigestOrForeignUrlFailsWithoutARequest) {
  serve([](const StubRequest&) { return StubReply{}; });
  EXPECT_FALSE(download_release(record("/x.exe", "", 10), dir, {}, {}).error.isEmpty());
  EXPECT_FALSE(download_release(record("//evil/x.exe", "ab", 10), dir, {}, {}).error.isEmpty());
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(UpdateTest, CancelStopsASlowDownload) {
  serve([](const StubRequest&) {
    StubReply rep;
    rep.parts = {std::string(1000, 'x'), std::string(1000, 'y'), std::string(1000, 'z')};
    rep.pause_ms = 3000;
    return rep;
  });
  std::atomic<bool> cancel{false};
  const auto out = download_release(
      record("/slow.exe", sha_hex("?"), 3000), dir, [&](qint64 done, qint64) { cancel = done >= 1000; },
      [&] { return cancel.load(); });
  EXPECT_EQ(out.error, "已取消");
  EXPECT_TRUE(files().isEmpty());
}

TEST_F(UpdateTest, ReleaseRecordsThatCountAsNone) {
  QJsonObject answer;
  serve([&](const StubRequest& r) {
    EXPECT_EQ(r.path, "/api/client-version");
    return uitest::json_reply(answer);
  });
  answer = record("/dl/a.exe", "ab", 1);
  ASSERT_TRUE(fetch_latest_release().has_value());
  for (const QJsonObject& none : {QJsonObject{{"version", "2.6"}}, record("", "ab", 1), record("/a.exe", "ab", 1, ""),
                                  record("https://evil.example/a.exe", "ab", 1)}) {
    answer = none;
    EXPECT_FALSE(fetch_latest_release().has_value());
  }
}

// Clicks the given button of the next modal message box.
void answer_box(const QString& button_text, QString* seen = nullptr) {
  QTimer::singleShot(50, [=] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return answer_box(button_text, seen);
    if (seen) *seen = box->text();
    for (QAbstractButton* b : box->buttons()) {
      if (b->text().remove('&') == button_text) return b->click();
    }
    box->reject();
  });
}

TEST_F(UpdateTest, ManualCheckWithoutNewsSaysSo) {
  serve([](const StubRequest&) { return uitest::json_reply(record("/a.exe", "ab", 1, "2.5")); });
  Zintrail w;
  w.poll_timer->stop();
  w.update_action->trigger();
  EXPECT_FALSE(w.update_action->isEnabled());
  ASSERT_TRUE(wait_until([&] { return w.update_action->isEnabled(); }));
  EXPECT_EQ(w.detail->toPlainText(), "当前已是最新版本 (2.5)");
}

TEST_F(UpdateTest, SilentCheckAnnouncesAndCancelledDownloadFails) {
  serve([](const StubRequest& r) {
    if (r.path == "/api/client-version") return uitest::json_reply(record("/dl/s.exe", "ab", 4000, "2.6"));
    StubReply rep;
    rep.parts = {std::string(1000, 'x'), std::string(3000, 'y')};
    rep.pause_ms = 4000;
    return rep;
  });
  Zintrail w;
  w.poll_timer->stop();
  w._start_update_check(false);
  ASSERT_TRUE(wait_until([&] { return w.tray->toolTip() == "Zintrail - 有新版本 2.6"; }));
  EXPECT_TRUE(w.update_action->isEnabled());

  w._begin_update(*fetch_latest_release());
  EXPECT_FALSE(w.update_action->isEnabled());
  ASSERT_TRUE(w.download_dialog);
  ASSERT_TRUE(wait_until([&] { return w.download_progress && w.download_progress->value() == 25; }));
  QString warning;
  answer_box("OK", &warning);
  auto* cancel = w.download_dialog->findChild<QPushButton*>();
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  ASSERT_TRUE(wait_until([&] { return !warning.isEmpty(); }, 8000));
  EXPECT_EQ(warning, "更新失败: 已取消");
  EXPECT_TRUE(w.update_action->isEnabled());
  EXPECT_TRUE(QDir(dir).entryList(QDir::Files).isEmpty());
}

TEST_F(UpdateTest, DeclinedInstallKeepsTheDownload) {
  const std::string body = payload(2048);
  serve([&](const StubRequest& r) {
    if (r.path == "/api/client-version") return uitest::json_reply(record("/dl/i.exe", sha_hex(body), 2048, "3.0"));
    StubReply rep;
    rep.parts = {body};
    return rep;
  });
  Zintrail w;
  w.poll_timer->stop();
  QString confirm;
  answer_box("Cancel", &confirm);
  w._begin_update(*fetch_latest_release());
  ASSERT_TRUE(wait_until([&] { return !confirm.isEmpty(); }, 8000));
  EXPECT_EQ(confirm, "将升级到 3.0");
  ASSERT_TRUE(wait_until([&] { return w.update_action->isEnabled(); }));
  EXPECT_EQ(QDir(dir).entryList(QDir::Files), QStringList{"i.exe"});
}

}  // namespace
}  // namespace zdesk
