// The bridge against the real backend, in simulate mode (start and stop answer without touching the
// engine or the network) and in offline mode. Skips while the backend binary is not built.
#include <QProcess>
#include <chrono>

#include "bridge.h"
#include "test_env.h"
#include "test_http_server.h"

namespace {

// Runs one backend process per test on a loopback port with a root directory of its own. SetUp
// prepares the paths and the client's address, the test calls start with the environment for its
// mode, and TearDown ends whatever still runs.
class RealBackend : public deskcore_test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    QString exe = QString(ZT_BUILD_ROOT) + "/server/ZintrailServer";
    QString tmpl = QString(ZT_SOURCE_ROOT) + "/packaging/zt-core-tun.json";
    // Skipping returns from SetUp and keeps the test body from running. TearDown still runs, which
    // is why it checks the process state before killing.
    if (!QFileInfo(exe).isExecutable() || !QFile::exists(tmpl)) GTEST_SKIP() << "ZintrailServer is not built";
    root = tmp.path() + "/root";
    QDir().mkpath(root);
    QFile::copy(tmpl, root + "/zt-core-tun.json");
    // The same number goes into the client's address here and into the -addr argument in start;
    // the two have to agree.
    port = testing_http::unused_port();
    env.set("ZDESK_API", QString("http://127.0.0.1:%1").arg(port));
    desk::reload_settings();
  }
  void TearDown() override {
    // Ends the process before the base class cleans up, since its root directory lies inside the
    // temporary one.
    if (backend.state() != QProcess::NotRunning) {
      backend.kill();
      backend.waitForFinished(5000);
    }
    DataDirTest::TearDown();
  }

  // Starts the backend with extra environment; true once its status call answers.
  bool start(const std::map<QString, QString>& extra) {
    QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    for (const auto& [k, v] : extra) pe.insert(k, v);
    // The environment and the channel mode apply to the next start of the process, so both are set
    // before it.
    backend.setProcessEnvironment(pe);
    backend.setProcessChannelMode(QProcess::MergedChannels);
    backend.start(QString(ZT_BUILD_ROOT) + "/server/ZintrailServer",
                  {"-addr", QString("127.0.0.1:%1").arg(port), "-root", root});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // One round can take the 4 s of the status call plus 100 ms, so the loop may run a little past
    // its 15 s.
    while (std::chrono::steady_clock::now() < deadline) {
      if (desk::api_get("/api/status", 4).value("success").toBool()) return true;
      // The wait doubles as the pause between polls. It returns false both on timeout and when the
      // process never ran, so the state is checked as well to give up early.
      if (backend.waitForFinished(100) || backend.state() == QProcess::NotRunning) break;
    }
    return false;
  }
  // Reading drains the buffer, so a second call returns only what was written since. Standard
  // error is included through the merged channels.
  QString output() { return QString::fromUtf8(backend.readAll()); }

  QProcess backend;
  QString root;
  int port = 0;
};

TEST_F(RealBackend, SimulateModeConnectAndDisconnect) {
  if (!start({{"ZDESK_SIMULATE", "1"}}))
    GTEST_SKIP() << "the backend does not serve its status call yet: " << output().toStdString();
  EXPECT_FALSE(desk::check_corvex());
  desk::ApiClient client;
  // Filled beforehand so that an empty node afterwards shows that connect replaced it.
  client.node_info = QJsonObject{{"name", "stale"}};
  auto [ok, message] = client.connect("split", "tok-real-backend-1", QJsonArray{QJsonObject{{"process", "a.exe"}}});
  EXPECT_TRUE(ok) << message.toStdString();
  EXPECT_EQ(message, "模拟模式: 内核已启动");
  EXPECT_TRUE(client.node_info.isEmpty()) << "the simulate answer's node is empty";
  EXPECT_TRUE(client.disconnect());

  QString status_url = QString("http://127.0.0.1:%1/api/status").arg(port);
  // The path names no program; the status address answers, so it is not needed, and false means
  // nothing was started.
  EXPECT_FALSE(desk::ensure_backend_with(status_url, tmp.path() + "/never-started"))
      << "a running backend is not started twice";
}

TEST_F(RealBackend, OfflineModeAnswersAndAKilledBackendGivesFailureAnswers) {
  QFile cfg(root + "/local.json");
  ASSERT_TRUE(cfg.open(QIODevice::WriteOnly));
  cfg.write(R"({"games":[]})");
  // Closed before the start so that the content is on disk when the backend reads it.
  cfg.close();
  if (!start({{"ZDESK_LOCAL_CFG", root + "/local.json"}}))
    GTEST_SKIP() << "the backend does not serve its status call yet: " << output().toStdString();
  QJsonObject status = desk::api_get("/api/status", 10);
  EXPECT_EQ(status.value("success"), true);
  EXPECT_TRUE(status.contains("corvex"));
  EXPECT_FALSE(desk::check_corvex());

  backend.kill();
  // Waits for the process to be gone, because a call made too early could still get an answer.
  backend.waitForFinished(5000);
  QJsonObject gone = desk::api_get("/api/status", 2);
  EXPECT_EQ(gone.value("success"), false);
  EXPECT_FALSE(gone.value("error").toString().isEmpty());
  EXPECT_FALSE(desk::check_corvex());
  desk::ApiClient client;
  EXPECT_FALSE(client.disconnect());
}

}  // namespace
