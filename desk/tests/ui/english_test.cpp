// The client in English: the main states rendered with the English translation leave no Chinese text in any
// widget, menu entry or tooltip; the backend's fixed error prefixes are translated; Qt's own buttons follow the
// language. With ZDESK_SHOTS set the English states are written there as images.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTextEdit>

#include "i18n.h"
#include "main_window.h"
#include "sysproxy.h"
#include "testing/ui_env.h"
#include "token_dialog.h"

namespace zdesk {
namespace {

using uitest::ui;
using uitest::wait_until;

// Every text a user can read in `w` and, for the window, its tray.
QStringList readable_texts(QWidget& w) {
  // findChildren descends through the whole widget tree, so labels and buttons nested in group
  // boxes or frames are read too, including ones that are hidden in the current state.
  QStringList out{w.windowTitle()};
  for (auto* l : w.findChildren<QLabel*>()) out << l->text();
  for (auto* b : w.findChildren<QAbstractButton*>()) out << b->text();
  for (auto* t : w.findChildren<QTextEdit*>()) out << t->toPlainText();
  for (auto* c : w.findChildren<QComboBox*>()) {
    // A closed combo box displays just its current entry, so each item is read by index; otherwise
    // an untranslated entry further down the list would go unnoticed.
    for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
  }
  for (auto* l : w.findChildren<QLineEdit*>()) out << l->placeholderText();
  // The tray menu is no child widget of the window, so the searches above miss it; it is reached
  // through the tray icon. A dialog has no "trayIcon" child and skips this block.
  if (auto* tray = w.findChild<QSystemTrayIcon*>("trayIcon")) {
    out << tray->toolTip();
    QList<QMenu*> menus{tray->contextMenu()};
    // Walks the menus breadth first: a submenu found on an action joins the queue and has its own
    // title and entries read in a later round.
    while (!menus.isEmpty()) {
      QMenu* m = menus.takeFirst();
      out << m->title();
      for (QAction* a : m->actions()) {
        if (a->menu()) menus << a->menu();
        // The language entries name each language in itself.
        if (a->objectName() != "language_zh") out << a->text();
      }
    }
  }
  return out;
}

// Uses EXPECT rather than ASSERT, so one run reports each offending text, with `state` naming the
// moment at which it was read.
void expect_no_chinese(QWidget& w, const char* state) {
  // Covers CJK punctuation, the unified ideographs and full-width forms: "。" (U+3002) and "："
  // (U+FF1A) match, while the "·" (U+00B7) in "Connected · direct" does not.
  static const QRegularExpression han(QStringLiteral("[\\x{3000}-\\x{303f}\\x{4e00}-\\x{9fff}\\x{ff00}-\\x{ffef}]"));
  for (const QString& text : readable_texts(w)) {
    EXPECT_FALSE(han.match(text).hasMatch()) << state << ": " << text.toStdString();
  }
}

// The widget is shown and its events are processed even when no image is wanted, so both kinds of
// run take the same path up to the grab.
void shoot(QWidget& w, const QString& name) {
  w.show();
  QApplication::processEvents();
  const QByteArray dir = qgetenv("ZDESK_SHOTS");
  if (dir.isEmpty()) return;
  EXPECT_TRUE(w.grab().save(QDir(QString::fromLocal8Bit(dir)).filePath(name + ".png")));
}

class EnglishTest : public uitest::UiTest {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so a missing translation gives
  // one clear failure instead of a long list of Chinese texts.
  void SetUp() override {
    UiTest::SetUp();
    const bool loaded = install_language("en");
    ASSERT_TRUE(loaded) << "the English translation is built into the client";
  }
  void TearDown() override {
    // The installed language outlives the window, so it goes back to Chinese for tests in the same
    // process that compare Chinese texts.
    install_language("zh");
    UiTest::TearDown();
  }
};

// Takes one window through its states in sequence; each step starts from the state the previous
// one left, so the order of the blocks matters.
TEST_F(EnglishTest, MainStatesLeaveNoChineseText) {
  Zintrail w;
  // With the timer stopped, status answers arrive just where the test emits them and cannot change
  // a state between an action and its check.
  ui(w).poller->stop();
  w.controller().set_backend_reviver([] {});
  expect_no_chinese(w, "not signed in");
  w.subscription_type = QStringLiteral("Monthly");
  w.saved_token = "tok";
  w.update_subscription_ui();
  // The second node has no status and the first is online, so the row is read with complete and
  // with partial node data.
  w.set_nodes(QJsonArray{QJsonObject{{"id", "1"}, {"name", "Tokyo"}, {"region", "jp"}, {"status", "online"}},
                         QJsonObject{{"id", "2"}, {"name", "Rio"}, {"region", "br"}}});
  expect_no_chinese(w, "disconnected");

  // The 300 ms delay keeps the window in its connecting state while the texts are read right after
  // the click; the Chinese message is there to be translated.
  backend_->set_start({{"success", true}, {"message", "内核已启动"}}, 300);
  ui(w).main_button->click();
  expect_no_chinese(w, "connecting");
  ASSERT_TRUE(wait_until([&] { return w.state() == VpnState::CONNECTED; }));
  emit ui(w).poller->status_done(uitest::tunnel_poll());
  EXPECT_EQ(ui(w).status_label->text(), "Connected");
  EXPECT_EQ(ui(w).detail->toPlainText(), "Engine started") << "the backend's message, by its fixed text";
  expect_no_chinese(w, "connected");
  shoot(w, "deskui-english-connected");

  // Both reasons arrive in Chinese. The part after "设备注册失败: " is plain ASCII, so translating the
  // fixed prefix is enough to leave no Chinese in the window.
  emit ui(w).poller->status_done({{"success", true},
                                  {"corvex", true},
                                  {"mode", "split"},
                                  {"chan_mode", "direct"},
                                  {"wg_error", "设备注册失败: Worker HTTP 403: disabled"},
                                  {"tunnel_state", "down"},
                                  {"tunnel_reason", "隧道参数未就绪"}});
  EXPECT_EQ(ui(w).status_label->text(), "Connected · direct (not accelerated)");
  expect_no_chinese(w, "direct only");
  shoot(w, "deskui-english-direct-only");

  backend_->set_stop({{"success", false}});
  proxy_->server = desk::PROXY_SERVER;
  ui(w).main_button->click();
  expect_no_chinese(w, "disconnecting");
  ASSERT_TRUE(wait_until([&] { return w.state() == VpnState::DISCONNECT_ERROR; }));
  expect_no_chinese(w, "disconnect error");
  shoot(w, "deskui-english-disconnect-error");

  // A fixed prefix followed by a variable path: the prefix is translated and the rest must come
  // through unchanged.
  backend_->set_repair({{"success", false}, {"error", "模板缺失: /opt/zt-core-tun.json (no such file)"}});
  ui(w).repair_button->click();
  // The repair button is disabled while a repair runs, so its return to enabled marks the arrival
  // of the answer.
  ASSERT_TRUE(wait_until([&] { return ui(w).repair_button->isEnabled(); }));
  EXPECT_EQ(ui(w).detail->toPlainText(), "Engine template missing: /opt/zt-core-tun.json (no such file)");

  SubscriptionDialog d;
  expect_no_chinese(d, "token dialog");
}

// Qt's own buttons follow the language: Chinese from Debian's Qt translations, English as Qt's source.
TEST_F(EnglishTest, QtButtonsFollowTheLanguage) {
  QDialogButtonBox english(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  EXPECT_EQ(english.button(QDialogButtonBox::Cancel)->text().remove('&'), "Cancel");
  // The second box is built after the switch, so its button texts are looked up in Chinese.
  // Removing '&' drops the keyboard mnemonic, which is not part of the word.
  install_language("zh");
  QDialogButtonBox chinese(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  EXPECT_EQ(chinese.button(QDialogButtonBox::Cancel)->text().remove('&'), "取消");
}

TEST_F(EnglishTest, TheChoiceIsRememberedAndTheSystemDecidesOtherwise) {
  EXPECT_EQ(saved_language_choice(), "");
  save_language_choice("en");
  EXPECT_EQ(saved_language_choice(), "en");
  // chosen_language returns the saved choice while there is one, which is why it follows both
  // saves here.
  EXPECT_EQ(chosen_language(), "en");
  save_language_choice("zh");
  EXPECT_EQ(chosen_language(), "zh");
  save_language_choice("fr");  // ignored
  EXPECT_EQ(saved_language_choice(), "zh");
  save_language_choice("");
  EXPECT_EQ(saved_language_choice(), "");
}

}  // namespace
}  // namespace zdesk
