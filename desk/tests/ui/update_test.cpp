// Release check against a loopback stub service and the window's update flow (the download and its checks
// are desk/core's: desk/tests/core/release_test.cpp).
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

#include "main_window.h"
#include "testing/ui_env.h"

namespace zdesk {
namespace {

using testing_http::Reply;
using testing_http::Request;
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
  void serve(testing_http::Server::Handler h) {
    std::lock_guard l(service_mu_);
    service_handler_ = std::move(h);
  }
  QStringList files() const { return QDir(dir).entryList(QDir::Files); }
  QString dir;
};

TEST_F(UpdateTest, ReleaseRecordsThatCountAsNone) {
  QJsonObject answer;
  serve([&](const Request& r) {
    EXPECT_EQ(r.target, "/api/client-version");
    return uitest::json_reply(answer);
  });
  answer = record("/dl/a.exe", "ab", 1);
  ASSERT_TRUE(fetch_latest_release().has_value());
  for (const QJsonObject& none : {QJsonObject{{"version", "2.6"}}, record("", "ab", 1), record("/a.exe", "ab", 1, ""),
                                  record("https://evil.example/a.exe", "ab", 1), record("/dl/a.scr", "ab", 1)}) {
    answer = none;
    EXPECT_FALSE(fetch_latest_release().has_value());
  }
  // Under a release key a record needs the publisher's signature.
  answer = record("/dl/a.exe", "ab", 1);
  QString refusal;
  EXPECT_FALSE(fetch_latest_release(10, &refusal, QByteArray(43, 'A') + "=").has_value());
  EXPECT_EQ(refusal, "发布信息没有签名, 已拒绝更新");
}

TEST_F(UpdateTest, ManualCheckSaysWhyAReleaseIsRefused) {
  serve([](const Request&) { return uitest::json_reply(record("/dl/Zintrail-Setup.bat", "ab", 1, "3.0")); });
  Zintrail w;
  w.poll_timer->stop();
  w.update_action->trigger();
  ASSERT_TRUE(wait_until([&] { return w.update_action->isEnabled(); }));
  EXPECT_EQ(w.detail->toPlainText(), "安装包类型不受支持 (Zintrail-Setup.bat), 已拒绝下载");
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
  serve([](const Request&) { return uitest::json_reply(record("/a.exe", "ab", 1, "2.5")); });
  Zintrail w;
  w.poll_timer->stop();
  w.update_action->trigger();
  EXPECT_FALSE(w.update_action->isEnabled());
  ASSERT_TRUE(wait_until([&] { return w.update_action->isEnabled(); }));
  EXPECT_EQ(w.detail->toPlainText(), "当前已是最新版本 (2.5)");
}

TEST_F(UpdateTest, SilentCheckAnnouncesAndCancelledDownloadFails) {
  serve([](const Request& r) {
    if (r.target == "/api/client-version") return uitest::json_reply(record("/dl/s.exe", "ab", 4000, "2.6"));
    return testing_http::paced(std::string(1000, 'x'), {std::string(3000, 'y')}, 4000);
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
  serve([&](const Request& r) {
    if (r.target == "/api/client-version") return uitest::json_reply(record("/dl/i.exe", sha_hex(body), 2048, "3.0"));
    return Reply{200, body};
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
