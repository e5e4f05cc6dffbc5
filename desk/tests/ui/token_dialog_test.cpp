// The sign-in dialog against a loopback stub of the service.
#include "token_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QtTest/QTest>

#include "files.h"
#include "startup.h"
#include "testing/ui_env.h"

namespace zdesk {
namespace {

using testing_http::Request;
using uitest::wait_until;

class TokenDialogTest : public uitest::UiTest {
 protected:
  // Answers every path alike. The status and the object are captured by value because requests
  // arrive after this call has returned.
  void serve(int status, const QJsonObject& user) {
    std::lock_guard l(service_mu_);
    service_handler_ = [status, user](const Request&) { return uitest::json_reply(user, status); };
  }
  int me_calls() const { return service_->count("/api/me"); }
};

// Catches what "打开官网" hands to the desktop instead of starting a browser.
class UrlCatcher : public QObject {
  Q_OBJECT
 public slots:
  // Has to be a slot in a Q_OBJECT class: QDesktopServices finds it by the name "open" at run
  // time. That is also why the moc output is included at the end.
  void open(const QUrl& url) { urls << url; }

 public:
  QList<QUrl> urls;
};

TEST_F(TokenDialogTest, LayoutAndNoContextMenu) {
  SubscriptionDialog d;
  EXPECT_EQ(d.windowTitle(), "Zintrail - 账号认证");
  EXPECT_EQ(d.size(), QSize(430, 360));
  EXPECT_EQ(d.token_input->contextMenuPolicy(), Qt::NoContextMenu);
  EXPECT_EQ(d.token_input->echoMode(), QLineEdit::Password);
  EXPECT_EQ(d.token_input->placeholderText(), "请输入 Token（Ctrl+V 粘贴）");
  EXPECT_EQ(d.verify_button->text(), "验证 Token");
  EXPECT_TRUE(d.status->text().isEmpty());
  d.show();
  // Checks the policy in practice: a context menu opened by the click would be the active popup.
  QTest::mouseClick(d.token_input, Qt::RightButton);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

  UrlCatcher catcher;
  // The service's loopback address is plain http, so taking over this scheme is enough. The
  // handler is removed right after the click, before `catcher` goes out of scope.
  QDesktopServices::setUrlHandler("http", &catcher, "open");
  d.open_site_button->click();
  QDesktopServices::unsetUrlHandler("http");
  ASSERT_EQ(catcher.urls.size(), 1);
  EXPECT_EQ(catcher.urls[0].toString(), QString::fromStdString(service_->base()) + "/user.html");
}

TEST_F(TokenDialogTest, EmptyTokenSendsNothing) {
  SubscriptionDialog d;
  // Blanks alone count as no token. The Return key is used here, so the keyboard path is covered
  // as well as the button.
  d.token_input->setText("   ");
  QTest::keyClick(d.token_input, Qt::Key_Return);
  EXPECT_EQ(d.status->text(), "请输入 Token");
  EXPECT_EQ(me_calls(), 0);
}

TEST_F(TokenDialogTest, RejectedToken) {
  serve(401, {{"error", "bad token"}});
  SubscriptionDialog d;
  d.token_input->setText("nope");
  d.verify_button->click();
  // The check runs in the background: the dialog says so and takes no second click meanwhile.
  EXPECT_EQ(d.status->text(), "正在验证…");
  EXPECT_FALSE(d.verify_button->isEnabled());
  ASSERT_TRUE(wait_until([&] { return !d.verifying(); }));
  EXPECT_EQ(d.status->text(), "认证失败: HTTP 401");
  EXPECT_TRUE(d.verify_button->isEnabled());
  // A refused token must not reach the store, or the next start would try it again.
  EXPECT_FALSE(desk::load_auth().has_value());
}

TEST_F(TokenDialogTest, UserWithoutPlanIsSavedButTheDialogStays) {
  serve(200, {{"email", "a@b.c"}});
  SubscriptionDialog d;
  d.token_input->setText("  tok-1  ");
  d.verify_button->click();
  ASSERT_TRUE(wait_until([&] { return !d.verifying(); }));
  EXPECT_EQ(d.status->text(), "认证成功，但未返回有效套餐");
  // Acceptance follows the success text with a delay, as the next test shows, so the dialog gets
  // time to close by mistake before its result is checked.
  QTest::qWait(400);
  EXPECT_EQ(d.result(), 0);
  ASSERT_TRUE(desk::load_auth().has_value());
  // The blanks typed around the token are trimmed before it is saved.
  EXPECT_EQ(desk::load_auth()->token, "tok-1");
}

TEST_F(TokenDialogTest, ValidTokenAcceptsWithThePlan) {
  serve(200, {{"email", "a@b.c"}, {"plan_name", " 月度会员 "}});
  SubscriptionDialog d;
  d.token_input->setText("tok-2");
  d.verify_button->click();
  ASSERT_TRUE(wait_until([&] { return !d.verifying(); }));
  EXPECT_EQ(d.status->text(), "认证成功");
  // verifying() turns false before the dialog accepts, which leaves the success text readable for
  // a moment; hence a second wait. The plan name arrives as " 月度会员 " and is handed on trimmed.
  ASSERT_TRUE(wait_until([&] { return d.result() == QDialog::Accepted; }, 2000));
  EXPECT_EQ(d.subscription_type.value_or(""), "月度会员");
  const auto req = service_->requests().back();
  EXPECT_EQ(req.target, "/api/me");
}

// True as the second argument wins over the command line switch. From the environment only "1" is
// shown to count; "yes" does not.
TEST_F(TokenDialogTest, ReauthSwitch) {
  EXPECT_TRUE(wants_reauth({"zintrail-desk", "--reauth"}, false));
  EXPECT_FALSE(wants_reauth({"zintrail-desk", "--reauth"}, true));
  EXPECT_FALSE(wants_reauth({"zintrail-desk"}, false));
  env_.set("ZDESK_REAUTH", "1");
  EXPECT_TRUE(wants_reauth({"zintrail-desk"}, false));
  env_.set("ZDESK_REAUTH", "yes");
  EXPECT_FALSE(wants_reauth({"zintrail-desk"}, false));
}

// A 500 says nothing about the token, so sign-in goes ahead with the saved one and "已保存" takes the
// place of a plan name. Only a refusal, as in the next test, clears it.
TEST_F(TokenDialogTest, SavedTokenThatCannotBeCheckedIsKept) {
  desk::save_auth("tok-saved", QJsonObject{{"email", "a@b.c"}});
  serve(500, {});
  const SignIn s = sign_in(false);
  EXPECT_TRUE(s.proceed);
  EXPECT_EQ(s.subscription.value_or(""), "已保存");
  EXPECT_EQ(s.token, "tok-saved");
  EXPECT_TRUE(log_text().contains("校验 token 暂时失败(HTTP 500), 先用已保存的 token 连接"));
}

TEST_F(TokenDialogTest, RejectedSavedTokenIsClearedAndClosingTheDialogEnds) {
  desk::save_auth("tok-old", QJsonObject{});
  serve(401, {});
  // Armed before sign_in(), which does not return until the dialog it opens is closed. The timer
  // fires inside the dialog's own event loop and rejects it there.
  QTimer::singleShot(300, [] {
    if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
  });
  const SignIn s = sign_in(false);
  EXPECT_FALSE(s.proceed);
  EXPECT_FALSE(desk::load_auth().has_value());
}

// No handler is set and no token is saved: the result has to come without any request to the
// service.
TEST_F(TokenDialogTest, LocalTestModeSkipsTheService) {
  const SignIn s = sign_in(true);
  EXPECT_EQ(s.subscription.value_or(""), "test");
  EXPECT_TRUE(s.token.isEmpty());
  EXPECT_EQ(me_calls(), 0);
}

}  // namespace
}  // namespace zdesk

#include "token_dialog_test.moc"
