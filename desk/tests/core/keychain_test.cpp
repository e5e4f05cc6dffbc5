// Runs only inside with_secret_service.sh: a private session bus with an unlocked gnome-keyring.
#include <QDirIterator>
#include <thread>

#include "test_env.h"

namespace {

// gtest builds a new fixture for each test, so the data directory starts empty. The keyring
// belongs to the session and outlives the fixture, which is why the tests delete their token at
// the end.
class Keychain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    // Log and auth.json are looked for below this directory, so it must be redirected before the
    // store or the auth code is used.
    env.set("APPDATA", tmp.path());
    desk::set_secret_store(nullptr);  // the real QtKeychain store
  }
  QString log_text() const {
    QFile f(tmp.path() + "/Zintrail/zintrail-desk.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  // Every file under a tree that holds this secret in the clear.
  static QStringList files_containing(const QString& root, const QByteArray& secret) {
    // Whole files are read and searched as raw bytes, hidden ones included. A file that cannot be
    // opened is skipped and does not count as a hit.
    QStringList hits;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile f(it.next());
      if (f.open(QIODevice::ReadOnly) && f.readAll().contains(secret)) hits << f.fileName();
    }
    return hits;
  }

  QTemporaryDir tmp;
  deskcore_test::EnvGuard env;
};

TEST_F(Keychain, TokenLivesInTheSecretServiceOnly) {
  const QString token = "tok-keychain-real-4711";
  desk::save_auth(token, QJsonObject{{"email", "k@example.com"}});
  auto rec = desk::load_auth();
  ASSERT_TRUE(rec) << log_text().toStdString();
  EXPECT_EQ(rec->token, token);
  EXPECT_EQ(rec->email, "k@example.com");
  EXPECT_FALSE(log_text().contains("凭据存储不可用")) << log_text().toStdString();

  // A fresh store object (as after a restart) still finds it: it is in the keyring, not in memory.
  desk::set_secret_store(desk::make_keychain_store());
  ASSERT_TRUE(desk::cred_read_token());
  EXPECT_EQ(*desk::cred_read_token(), token);

  EXPECT_TRUE(files_containing(tmp.path(), token.toUtf8()).isEmpty());
  EXPECT_TRUE(files_containing(qEnvironmentVariable("HOME"), token.toUtf8()).isEmpty())
      << files_containing(qEnvironmentVariable("HOME"), token.toUtf8()).join(",").toStdString();

  // Clearing through one store and loading through another proves that the entry left the keyring,
  // not just the memory of the store in use.
  desk::clear_auth();
  desk::set_secret_store(desk::make_keychain_store());
  EXPECT_FALSE(desk::load_auth());
}

TEST_F(Keychain, WorksFromABackgroundThread) {
  std::optional<QString> seen;
  std::thread worker([&] {
    desk::cred_write_token("tok-from-thread-99");
    seen = desk::cred_read_token();
  });
  // The join must come before seen is read, since the worker writes it without a lock.
  worker.join();
  EXPECT_EQ(seen, "tok-from-thread-99") << log_text().toStdString();
  desk::set_secret_store(desk::make_keychain_store());
  EXPECT_EQ(desk::cred_read_token(), "tok-from-thread-99");
  desk::cred_delete_token();
}

TEST_F(Keychain, OldAuthFileMigratesIntoTheKeyring) {
  QDir().mkpath(tmp.path() + "/Zintrail");
  QFile f(tmp.path() + "/Zintrail/auth.json");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(R"({"token": "tok-migrate-real-31", "email": "m@example.com"})");
  // Closing flushes the JSON to disk; load_auth() opens the file by itself and could otherwise
  // find it empty.
  f.close();
  ASSERT_EQ(desk::load_auth()->token, "tok-migrate-real-31");
  // Migration must also remove the plain token from the old file, not just copy it.
  EXPECT_TRUE(files_containing(tmp.path(), "tok-migrate-real-31").isEmpty());
  desk::set_secret_store(desk::make_keychain_store());
  EXPECT_EQ(desk::cred_read_token(), "tok-migrate-real-31");
  desk::clear_auth();
}

}  // namespace
