// zintrail-desk as a real program: local test mode on the offscreen platform against a scripted backend.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>

#include "instance_channel.h"
#include "testing/ui_env.h"

namespace {

using uitest::wait_until;

// The environment value wins over the path compiled in. In a build without that path an unset
// variable gives an empty string, which the tests below turn into a skip.
QString client_bin() {
#ifdef ZDESK_BIN
  return qEnvironmentVariable("ZDESK_BIN", ZDESK_BIN);
#else
  return qEnvironmentVariable("ZDESK_BIN");
#endif
}

// Runs the built client as a child process, so the fixture's in-process replacements do not reach
// it. What the child should use has to travel through its environment.
class ProgramTest : public uitest::UiTest {
 protected:
  QProcessEnvironment client_env() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The child gets the fixture's temporary directory as its data root, the same one log_text()
    // reads from.
    env.insert("APPDATA", tmp_.path());
    env.insert("ZDESK_LOCAL_CFG", tmp_.path() + "/local.json");
    env.insert("ZDESK_API", QString::fromStdString(backend_->base()));
    env.insert("ZDESK_CLASH_API", QString::fromStdString(backend_->base()));
    env.remove("XDG_CURRENT_DESKTOP");  // no desktop proxy is touched by this program
    return env;
  }
};

// An ASSERT leaves the test at once, so what is needed is observed first, then the first client is
// ended, and only after that are the results checked.
TEST_F(ProgramTest, SecondLaunchRaisesTheRunningClientAndEnds) {
  const QString bin = client_bin();
  if (bin.isEmpty() || !QFile::exists(bin)) GTEST_SKIP() << "zintrail-desk is not built";
  QProcess first;
  first.setProcessEnvironment(client_env());
  first.setProcessChannelMode(QProcess::ForwardedChannels);
  first.start(bin, {});
  ASSERT_TRUE(first.waitForStarted(5000));
  // The second launch must wait until the first one accepts connections on its channel, or there
  // would be nobody to hand over to. Each round uses a fresh socket and waits up to 100 ms for it.
  const bool listening = wait_until(
      [] {
        QLocalSocket probe;
        probe.connectToServer(zdesk::InstanceChannel::server_name());
        return probe.waitForConnected(100);
      },
      15000);
  QProcess second;
  second.setProcessEnvironment(client_env());
  second.start(bin, {});
  const bool second_ended = second.waitForFinished(15000);
  // Log and process state are taken before the kill, because afterwards the first client would no
  // longer count as running.
  const QString log_at_hand_over = log_text();
  const bool first_still_runs = first.state() == QProcess::Running;
  first.kill();
  first.waitForFinished(5000);
  ASSERT_TRUE(listening);
  ASSERT_TRUE(second_ended);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(first_still_runs);
  EXPECT_TRUE(log_at_hand_over.contains("再次启动: 显示已运行的窗口")) << log_at_hand_over.toStdString();
  // Both launches get the same data root, so a second start of its own would raise the count to 2.
  // Zero passes as well.
  EXPECT_LE(log_at_hand_over.count("测试版: "), 1) << "the second launch started nothing of its own";
}

TEST_F(ProgramTest, LocalTestModeConnectsByItself) {
  const QString bin = client_bin();
  if (bin.isEmpty() || !QFile::exists(bin)) GTEST_SKIP() << "zintrail-desk is not built";
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("XDG_CURRENT_DESKTOP");  // never the desktop proxy of whoever runs the tests
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("APPDATA", tmp_.path());
  env.insert("ZDESK_LOCAL_CFG", tmp_.path() + "/local.json");
  // The padding and capitals are deliberate: the client still has to arrive at the process name
  // "diablo iv.exe" expected below.
  env.insert("ZDESK_TEST_GAME", " Diablo4 ");
  env.insert("ZDESK_API", QString::fromStdString(backend_->base()));
  env.insert("ZDESK_CLASH_API", QString::fromStdString(backend_->base()));
  QProcess app;
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::ForwardedChannels);
  app.start(bin, {});
  ASSERT_TRUE(app.waitForStarted(5000));
  // Nothing is clicked or typed here, so a start request can only come from the client itself.
  const bool started = wait_until([&] { return backend_->stub().count("/api/start") > 0; }, 20000);
  app.kill();
  app.waitForFinished(5000);
  ASSERT_TRUE(started);
  std::string body;
  // The last matching request wins if the client sent several. The body stays empty if none
  // matches, which parses to an empty object and fails the checks below.
  for (const auto& r : backend_->stub().requests()) {
    if (r.target == "/api/start") body = r.body;
  }
  const QJsonObject start = QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
  EXPECT_EQ(start.value("mode").toString(), "split");
  EXPECT_FALSE(start.contains("token"));
  // Array equality is strict: one game with exactly these two keys, so an extra entry or field
  // fails too.
  EXPECT_EQ(start.value("games").toArray(),
            QJsonArray({QJsonObject{{"process", "diablo iv.exe"}, {"transport", "hy2"}}}));
  EXPECT_TRUE(log_text().contains("测试版: 暗黑4 进程名模式, 跳过 Token/Worker"));
}

}  // namespace
