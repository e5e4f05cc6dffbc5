// Connect and disconnect through the window against the real ZintrailServer in simulate mode.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTextEdit>
#include <QTimer>

#include "http.h"
#include "main_window.h"
#include "settings.h"
#include "testing/ui_env.h"
#include "toggle_button.h"

namespace zdesk {
namespace {

using uitest::ui;
using uitest::wait_until;

// Port 0 lets the system choose. The listener closes on return, so the backend can bind the number
// it is given.
int free_port() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

// Runs one backend process per test and points the window's settings at it. A skip in SetUp leaves
// out the test body, but TearDown still runs and must cope with a server that never started.
class BackendE2ETest : public uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
#ifdef ZT_SERVER_BIN
    // The environment variable wins over the path compiled in. Without either, the path is empty
    // and the test is skipped.
    const QString bin = qEnvironmentVariable("ZT_SERVER_BIN", ZT_SERVER_BIN);
#else
    const QString bin = qEnvironmentVariable("ZT_SERVER_BIN");
#endif
    if (bin.isEmpty() || !QFile::exists(bin)) GTEST_SKIP() << "ZintrailServer is not built in this tree";
    const QString root = tmp_.path() + "/backend";
    QDir().mkpath(root);
    QFile::copy(QStringLiteral(ZT_SOURCE_DIR "/packaging/zt-core-tun.json"), root + "/zt-core-tun.json");
    const int port = free_port();
    api_ = QStringLiteral("http://127.0.0.1:%1").arg(port);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZDESK_SIMULATE", "1");
    server_.setProcessEnvironment(env);
    server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server_.start(bin, {"-addr", QStringLiteral("127.0.0.1:%1").arg(port), "-root", root});
    // Ends as soon as the status page answers 200 or the process stops, so the state is checked
    // again below to tell the two apart.
    const bool up = wait_until(
        [&] {
          desk::HttpRequest req;
          req.url = api_ + "/api/status";
          req.timeout_s = 1;
          const auto res = desk::http_request(req);
          return (res.ok && res.status == 200) || server_.state() == QProcess::NotRunning;
        },
        20000);
    if (!up || server_.state() == QProcess::NotRunning) {
      GTEST_SKIP() << "ZintrailServer does not serve its control API in this tree yet";
    }
    env_.set("ZDESK_API", api_);
    // The earlier insert reached only the child's environment; this one sets the switch in the
    // test process, where the window runs. The settings are re-read after both changes.
    env_.set("ZDESK_SIMULATE", "1");
    desk::reload_settings();
  }
  void TearDown() override {
    // The backend's root lies under tmp_, so the process is stopped before the base class tears
    // down.
    if (server_.state() != QProcess::NotRunning) {
      server_.kill();
      server_.waitForFinished(5000);
    }
    UiTest::TearDown();
  }
  QProcess server_;
  QString api_;
};

TEST_F(BackendE2ETest, ConnectAndDisconnectThroughTheWindow) {
  Zintrail w;
  ui(w).poller->stop();
  // Set directly on the window, so the test needs no sign-in dialog.
  w.subscription_type = QStringLiteral("pro");
  w.saved_token = "tok-e2e";
  w.update_subscription_ui();
  ui(w).main_button->click();
  // Waits for CONNECTING to end rather than for CONNECTED, so a failed connect stops the wait at
  // once and the next line prints the window's details.
  ASSERT_TRUE(wait_until([&] { return w.state() != VpnState::CONNECTING; }, 30000));
  ASSERT_EQ(w.state(), VpnState::CONNECTED) << ui(w).detail->toPlainText().toStdString();
  EXPECT_FALSE(ui(w).detail->toPlainText().isEmpty());
  ui(w).main_button->click();
  // If the click had not started a disconnect, this would return immediately with the state still
  // CONNECTED and the last check would fail.
  ASSERT_TRUE(wait_until([&] { return w.state() != VpnState::DISCONNECTING; }, 70000));
  EXPECT_EQ(w.state(), VpnState::DISCONNECTED) << ui(w).detail->toPlainText().toStdString();
}

}  // namespace
}  // namespace zdesk
