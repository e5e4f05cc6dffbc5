// Release check against a loopback stub service and the window's update flow (the download and its checks
// are desk/core's: desk/tests/core/release_test.cpp).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>

#include "main_window.h"
#include "release_check.h"
#include "release_records.h"
#include "testing/ui_env.h"
#include "update_controller.h"

namespace zdesk {
namespace {

using testing_http::Reply;
using testing_http::Request;
using uitest::ui;
using uitest::wait_until;

using testing_release::payload;
using testing_release::published;
using testing_release::record;
using testing_release::sha_hex;

class UpdateTest : public uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The update folder lies inside data_dir(). Nothing creates it here, so files() is empty until
    // something has been stored.
    dir = tmp_.path() + "/Zintrail/update";
  }
  void serve(testing_http::Server::Handler h) {
    std::lock_guard l(service_mu_);
    service_handler_ = std::move(h);
  }
  // A signed release 3.0 whose installer /dl/i.exe is `body` (2048 bytes).
  void serve_release_3_0(const std::string& body) {
    // `body` is captured by value, because the handler outlives this call. The record announces
    // 2048 bytes, so a caller has to pass a body of that length; every path except the version
    // check returns it.
    serve([body](const Request& r) {
      if (r.target == "/api/client-version") {
        return uitest::json_reply(published(record("/dl/i.exe", sha_hex(body), 2048, "3.0")));
      }
      return Reply{200, body};
    });
  }
  QStringList files() const { return QDir(dir).entryList(QDir::Files); }
  // The flows of a client that downloads its installers (Windows, macOS), on any machine.
  static void installers_here(Zintrail& w) {
    // Called before an update is triggered, so that the test takes the same path whatever system
    // it runs on.
    w.findChild<UpdateController*>("updateController")->set_package_managed(false);
  }
  QString dir;
};

TEST_F(UpdateTest, ReleaseRecordsThatCountAsNone) {
  QJsonObject answer;
  // Captures `answer` by reference: assigning to it between two fetches changes the next reply
  // without a new handler.
  serve([&](const Request& r) {
    EXPECT_EQ(r.target, "/api/client-version");
    return uitest::json_reply(answer);
  });
  answer = published(record("/dl/a.exe", "ab", 1));
  // Shows first that a complete record is accepted, so that the refusals below come from what each
  // one changes: a record with only a version, an empty address, an empty version, another host,
  // and a file type that is not allowed.
  ASSERT_TRUE(desk::fetch_latest_release().has_value());
  for (const QJsonObject& none :
       {QJsonObject{{"version", "2.6"}}, published(record("", "ab", 1)), published(record("/a.exe", "ab", 1, "")),
        published(record("https://evil.example/a.exe", "ab", 1)), published(record("/dl/a.scr", "ab", 1))}) {
    answer = none;
    EXPECT_FALSE(desk::fetch_latest_release().has_value());
  }
  // A record needs the publisher's signature.
  answer = record("/dl/a.exe", "ab", 1);
  QString refusal;
  // The second argument receives the reason, which a plain "no release" result cannot carry.
  EXPECT_FALSE(desk::fetch_latest_release(10, &refusal).has_value());
  EXPECT_EQ(refusal, "发布信息没有签名, 已拒绝更新");
}

TEST_F(UpdateTest, ManualCheckSaysWhyAReleaseIsRefused) {
  serve([](const Request&) { return uitest::json_reply(published(record("/dl/Zintrail-Setup.bat", "ab", 1, "3.0"))); });
  Zintrail w;
  ui(w).poller->stop();
  installers_here(w);
  ui(w).update_action->trigger();
  // The action is disabled while a check runs, so its return marks the end of the check.
  ASSERT_TRUE(wait_until([&] { return ui(w).update_action->isEnabled(); }));
  EXPECT_EQ(ui(w).detail->toPlainText(), "安装包类型不受支持 (Zintrail-Setup.bat), 已拒绝下载");
}

// Clicks the given buttons of the next modal message boxes, one box after another, and keeps each box's text;
// `before_click` sees each box's text first.
void answer_boxes(const QStringList& button_texts, QStringList* seen,
                  const std::function<void(const QString&)>& before_click = {}) {
  // A modal box blocks the code that opened it, so this must be armed before the box appears; the
  // timer then fires in the box's own event loop. The lambda copies the texts but keeps only the
  // pointer `seen`, so that list has to live until the last box is answered.
  QTimer::singleShot(50, [=] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // No box is open yet: try again in another 50 ms.
    if (!box) return answer_boxes(button_texts, seen, before_click);
    seen->append(box->text());
    if (before_click) before_click(box->text());
    // Scheduled before the click, because the click returns from this function and may already
    // lead to the next box.
    if (button_texts.size() > 1) answer_boxes(button_texts.mid(1), seen, before_click);
    for (QAbstractButton* b : box->buttons()) {
      // Button texts may carry an '&' for the keyboard shortcut, so "&OK" has to match "OK".
      if (b->text().remove('&') == button_texts.first()) return b->click();
    }
    // No button has the wanted text: the box is closed anyway, so the test fails on its checks
    // instead of hanging.
    box->reject();
  });
}

// Null as long as no download dialog exists, which lets a test wait for the download to begin.
QDialog* download_dialog(Zintrail& w) { return w.findChild<QDialog*>("downloadDialog"); }

TEST_F(UpdateTest, WhereThePackageManagerUpdatesACheckOnlySaysSo) {
  serve([](const Request&) { return uitest::json_reply(record("/a.exe", "ab", 1, "9.0")); });
  Zintrail w;
  ui(w).poller->stop();
  w.findChild<UpdateController*>("updateController")->set_package_managed(true);
  ui(w).update_action->trigger();
  EXPECT_EQ(ui(w).detail->toPlainText(), "本平台的 Zintrail 通过系统的软件包管理器更新（如 apt upgrade）。");
  w.start_update_check(false);
  // The condition never holds; this just processes events for 200 ms, time for an unwanted request
  // to reach the stub before the count is checked.
  wait_until([] { return false; }, 200);
  EXPECT_EQ(service_->count("/api/client-version"), 0) << "nothing is fetched, nothing downloaded";
}

TEST_F(UpdateTest, ManualCheckWithoutNewsSaysSo) {
  // The published version equals the running 2.5, and only a higher one is offered.
  serve([](const Request&) { return uitest::json_reply(published(record("/a.exe", "ab", 1, "2.5"))); });
  Zintrail w;
  ui(w).poller->stop();
  installers_here(w);
  ui(w).update_action->trigger();
  EXPECT_FALSE(ui(w).update_action->isEnabled());
  ASSERT_TRUE(wait_until([&] { return ui(w).update_action->isEnabled(); }));
  EXPECT_EQ(ui(w).detail->toPlainText(), "当前已是最新版本 (2.5)");
}

TEST_F(UpdateTest, SilentCheckAnnouncesAndCancelledDownloadFails) {
  serve([](const Request& r) {
    if (r.target == "/api/client-version") return uitest::json_reply(published(record("/dl/s.exe", "ab", 4000, "2.6")));
    return testing_http::paced(std::string(1000, 'x'), {std::string(3000, 'y')}, 4000);
  });
  Zintrail w;
  ui(w).poller->stop();
  installers_here(w);
  w.start_update_check(false);
  ASSERT_TRUE(wait_until([&] { return ui(w).tray->toolTip() == "Zintrail - 有新版本 2.6"; }));
  // The silent check only changes the tray's tooltip: no box opens and the action stays usable.
  EXPECT_TRUE(ui(w).update_action->isEnabled());

  // The manual check offers it; the download starts from the offer.
  QStringList boxes;
  // Armed before the trigger, since the offer is a modal box.
  answer_boxes({"立即升级"}, &boxes);
  ui(w).update_action->trigger();
  ASSERT_TRUE(wait_until([&] { return download_dialog(w) != nullptr; }));
  EXPECT_EQ(boxes, QStringList{"发现新版本 2.6 (当前 2.5)"});
  EXPECT_FALSE(ui(w).update_action->isEnabled());
  auto* bar = download_dialog(w)->findChild<QProgressBar*>("downloadProgress");
  ASSERT_NE(bar, nullptr);
  // 1000 of the announced 4000 bytes make 25 percent. Waiting for exactly that value means the
  // cancel below hits a download that has started but not finished.
  ASSERT_TRUE(wait_until([&] { return bar->value() == 25; }));
  // Drops the offer's text, so that first() below is the failure message.
  boxes.clear();
  answer_boxes({"OK"}, &boxes);
  auto* cancel = download_dialog(w)->findChild<QPushButton*>("downloadCancel");
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  ASSERT_TRUE(wait_until([&] { return !boxes.isEmpty(); }, 8000));
  EXPECT_EQ(boxes.first(), "更新失败: 已取消");
  EXPECT_TRUE(ui(w).update_action->isEnabled());
  // The part already received must not stay behind as a file.
  EXPECT_TRUE(QDir(dir).entryList(QDir::Files).isEmpty());
}

TEST_F(UpdateTest, DeclinedInstallKeepsTheDownload) {
  const std::string body = payload(2048);
  serve_release_3_0(body);
  Zintrail w;
  ui(w).poller->stop();
  installers_here(w);
  QStringList boxes;
  // Accepts the offer, then declines the installation once the download is complete.
  answer_boxes({"立即升级", "Cancel"}, &boxes);
  ui(w).update_action->trigger();
  ASSERT_TRUE(wait_until([&] { return boxes.size() == 2; }, 8000));
  EXPECT_EQ(boxes.last(), "将升级到 3.0");
  ASSERT_TRUE(wait_until([&] { return ui(w).update_action->isEnabled(); }));
  // Declining is no failure: the verified installer stays under the last part of its address,
  // /dl/i.exe.
  EXPECT_EQ(QDir(dir).entryList(QDir::Files), QStringList{"i.exe"});
}

TEST_F(UpdateTest, AnInstallerChangedBeforeItsLaunchIsNotRun) {
  const std::string body = payload(2048);
  serve_release_3_0(body);
  Zintrail w;
  ui(w).poller->stop();
  installers_here(w);
  QStringList boxes;
  // While the user reads the confirmation, another program of the user's rewrites the verified file.
  answer_boxes({"立即升级", "OK", "OK"}, &boxes, [&](const QString& text) {
    if (text != "将升级到 3.0") return;
    // ReadWrite does not truncate: only the first two bytes change and the size stays 2048, so a
    // size check would miss it and the hash has to catch it.
    QFile f(dir + "/i.exe");
    if (f.open(QIODevice::ReadWrite)) f.write("MZ");
  });
  ui(w).update_action->trigger();
  // The boxes are the offer, the confirmation during which the file is changed, and the failure.
  ASSERT_TRUE(wait_until([&] { return boxes.size() == 3; }, 8000));
  EXPECT_EQ(boxes.last(), "更新失败: 安装包在启动前校验失败 (sha256 不匹配), 已删除, 请重试");
  ASSERT_TRUE(wait_until([&] { return ui(w).update_action->isEnabled(); }));
  // The changed file is deleted, so a retry cannot pick it up again.
  EXPECT_TRUE(files().isEmpty());
  EXPECT_TRUE(log_text().contains("[UPDATE] 安装包在启动前校验失败")) << log_text().toStdString();
}

TEST_F(UpdateTest, ABuildWithoutAReleaseKeyOffersNoUpdate) {
  serve([](const Request&) { return uitest::json_reply(published(record("/a.exe", "ab", 1, "9.0"))); });
  Zintrail w;
  ui(w).poller->stop();
  installers_here(w);
  // An empty key has to stop both kinds of check before the network, although the stub offers
  // version 9.0. The silent one stays quiet, the manual one explains itself in the detail text.
  w.findChild<UpdateController*>("updateController")->set_release_key({});
  w.start_update_check(false);
  ui(w).update_action->trigger();
  EXPECT_EQ(ui(w).detail->toPlainText(), "此版本不提供自动更新 (未内置发布签名公钥), 请从官网下载新版本。");
  EXPECT_TRUE(ui(w).update_action->isEnabled());
  wait_until([] { return false; }, 200);
  EXPECT_EQ(service_->count("/api/client-version"), 0) << "nothing is fetched, nothing downloaded";
  // indexOf() is negative when the text is absent: the tray must not announce a version this build
  // cannot verify.
  EXPECT_TRUE(ui(w).tray->toolTip().indexOf("新版本") < 0);
}

}  // namespace
}  // namespace zdesk
