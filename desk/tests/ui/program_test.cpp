// zintrail-desk as a real program: local test mode on the offscreen platform against a scripted backend.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include "testing/ui_env.h"

namespace {

using uitest::wait_until;

class ProgramTest : public uitest::UiTest {};

TEST_F(ProgramTest, LocalTestModeConnectsByItself) {
#ifdef ZDESK_BIN
  const QString bin = qEnvironmentVariable("ZDESK_BIN", ZDESK_BIN);
#else
  const QString bin = qEnvironmentVariable("ZDESK_BIN");
#endif
  if (bin.isEmpty() || !QFile::exists(bin)) GTEST_SKIP() << "zintrail-desk is not built";
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("APPDATA", tmp_.path());
  env.insert("ZDESK_LOCAL_CFG", tmp_.path() + "/local.json");
  env.insert("ZDESK_TEST_GAME", " Diablo4 ");
  env.insert("ZDESK_API", QString::fromStdString(backend_->base()));
  env.insert("ZDESK_CLASH_API", QString::fromStdString(backend_->base()));
  QProcess app;
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::ForwardedChannels);
  app.start(bin, {});
  ASSERT_TRUE(app.waitForStarted(5000));
  const bool started = wait_until([&] { return backend_->stub().count("/api/start") > 0; }, 20000);
  app.kill();
  app.waitForFinished(5000);
  ASSERT_TRUE(started);
  std::string body;
  for (const auto& r : backend_->stub().requests()) {
    if (r.path == "/api/start") body = r.body;
  }
  const QJsonObject start = QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
  EXPECT_EQ(start.value("mode").toString(), "split");
  EXPECT_FALSE(start.contains("token"));
  EXPECT_EQ(start.value("games").toArray(),
            QJsonArray({QJsonObject{{"process", "diablo iv.exe"}, {"transport", "hy2"}}}));
  EXPECT_TRUE(log_text().contains("测试版: 暗黑4 进程名模式, 跳过 Token/Worker"));
}

}  // namespace
