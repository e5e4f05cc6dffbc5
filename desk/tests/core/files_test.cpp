#include <QDateTime>
#include <QJsonDocument>
#include <QLockFile>
#include <QRegularExpression>
#include <thread>

#include "log.h"
#include "platform.h"
#include "test_env.h"

using deskcore_test::DataDirTest;

class Files : public DataDirTest {};

TEST_F(Files, DataDirectoryFollowsAppdataElseHome) {
  EXPECT_EQ(desk::AUTH_DIR(), data_dir());
  env.set("APPDATA", "");
  env.set("HOME", tmp.path() + "/home");
  EXPECT_EQ(desk::AUTH_DIR(), tmp.path() + "/home/Zintrail");
  EXPECT_FALSE(desk::load_mode());
  EXPECT_FALSE(QDir(tmp.path() + "/home/Zintrail").exists()) << "reads never create the directory";
}

TEST_F(Files, ModeFile) {
  EXPECT_FALSE(desk::load_mode()) << "missing file";
  struct Case {
    QByteArray content;
    std::optional<QString> expected;
  };
  // The text is trimmed and lower-cased before it is compared, so "FULL\n" gives full and " split
  // " gives split. A word outside the accepted ones, such as tun, gives no mode.
  const Case cases[] = {
      {"FULL\n", QString("full")}, {" split ", QString("split")}, {"tun", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    write("mode.txt", c.content);
    EXPECT_EQ(desk::load_mode(), c.expected) << c.content.toStdString();
  }
  desk::save_mode("full");
  EXPECT_EQ(read("mode.txt"), "full");
  desk::save_mode("turbo");
  EXPECT_EQ(read("mode.txt"), "full") << "other words are ignored";
}

TEST_F(Files, TokenFingerprintIsSha256Hex) {
  // The well-known SHA-256 test value for "abc", which also fixes the output as lower-case hex.
  EXPECT_EQ(desk::token_fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(desk::token_fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Files, CacheRoundTripKeepsOtherKeysAndNonAscii) {
  desk::_write_local_cache("a", QJsonObject{{"name", "炉石传说"}});
  // The second write has to take over what is already in the file, or the first key would be lost.
  desk::_write_local_cache("b", 7);
  EXPECT_EQ(desk::_read_local_cache("a", 60)->toObject().value("name").toString(), "炉石传说");
  EXPECT_EQ(desk::_read_local_cache("b", 60)->toInt(), 7);
  EXPECT_FALSE(desk::_read_local_cache("c", 60));
  EXPECT_TRUE(read("cache.json").contains("炉石传说")) << "non-ASCII is written as it is";
  // No temporary file may be left beside the cache once a write is done.
  EXPECT_FALSE(QFile::exists(data_dir() + "/cache.json.tmp"));
}

TEST_F(Files, CacheLifetime) {
  // Time stamps in the cache are seconds since the epoch, with fractions, so the milliseconds are
  // divided by 1000.
  double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
  // Read with a lifetime of 100 s, an age of 95 s is still valid and one of 105 s is not. The 5 s
  // on the near side is the time the test has before the fresh entry expires.
  QJsonObject items{{"fresh", QJsonObject{{"ts", now - 95}, {"v", "f"}}},
                    {"old", QJsonObject{{"ts", now - 105}, {"v", "o"}}},
                    {"textts", QJsonObject{{"ts", "yesterday"}, {"v", "t"}}},
                    {"empty", QJsonObject{}},
                    {"novalue", QJsonObject{{"ts", now}}}};
  write("cache.json", QJsonDocument(QJsonObject{{"items", items}}).toJson());
  EXPECT_EQ(desk::_read_local_cache("fresh", 100)->toString(), "f");
  EXPECT_FALSE(desk::_read_local_cache("old", 100));
  EXPECT_FALSE(desk::_read_local_cache("textts", 100));
  EXPECT_FALSE(desk::_read_local_cache("empty", 100));
  EXPECT_FALSE(desk::_read_local_cache("novalue", 100));
}

TEST_F(Files, DamagedCacheReadsEmptyAndIsReplaced) {
  // Four kinds of damage: an array at the top, text cut off in the middle, items as an array, and
  // bytes that are not UTF-8.
  for (QByteArray damaged : {QByteArray(R"([{"items": {}}])"), QByteArray(R"({"items": {"a": {"ts": 1)"),
                             QByteArray(R"({"items": []})"), QByteArray("\xff\xfe garbage")}) {
    write("cache.json", damaged);
    // The lifetime is so long that expiry cannot be the reason for the missing result.
    EXPECT_FALSE(desk::_read_local_cache("a", 1e12)) << damaged.toStdString();
    desk::_write_local_cache("a", "new");
    QJsonDocument doc = QJsonDocument::fromJson(read("cache.json"));
    ASSERT_TRUE(doc.isObject()) << damaged.toStdString();
    // After damage the cache starts again from nothing, so the new key is the only one.
    EXPECT_EQ(doc.object().value("items").toObject().keys(), QStringList{"a"});
    EXPECT_EQ(desk::_read_local_cache("a", 60)->toString(), "new");
  }
}

TEST_F(Files, UnwritableDataDirectoryFailsQuietly) {
  QFile blocker(tmp.path() + "/blocker");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  env.set("APPDATA", tmp.path() + "/blocker");  // a file: the data directory can never be created
  // These four calls have no way to report the failure here; the test is that they return and
  // leave the later reads in order.
  desk::save_mode("split");
  desk::_write_local_cache("a", 1);
  desk::log_msg("nowhere to go");
  desk::save_auth("tok-unwritable-123", QJsonObject{{"email", "a@b.c"}});
  EXPECT_FALSE(desk::load_mode());
  EXPECT_FALSE(desk::_read_local_cache("a", 60));
  auto rec = desk::load_auth();
  ASSERT_TRUE(rec) << "the store still holds the token";
  // The email was part of the record that could not be written, so only the token comes back.
  EXPECT_EQ(rec->email, "");
}

TEST_F(Files, LogLineFormatAndSecretMasking) {
  desk::log_msg("[GAME] hello");
  // The secret is registered before the line that contains it, and masking is expected from then
  // on.
  desk::log_register_secret("sekrit-token-42");
  desk::log_msg("leak? sekrit-token-42");
  QStringList lines = log_text().split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\] \[GAME\] hello$)").match(lines[0]).hasMatch())
      << lines[0].toStdString();
  EXPECT_FALSE(log_text().contains("sekrit-token-42"));
}

// Like the backend's log: generations ".1" and ".2" above the limit, nothing at or below it.
TEST_F(Files, LogRotatesIntoTwoGenerations) {
  const QString log = tmp.path() + "/rotating.log";
  auto put = [](const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  };
  auto get = [](const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  };
  put(log, QByteArray(10, 'a'));
  desk::rotate_log_if_oversize(log, 10);
  EXPECT_EQ(get(log), QByteArray(10, 'a')) << "a file of exactly the limit stays";
  put(log, QByteArray(11, 'b'));
  desk::rotate_log_if_oversize(log, 10);
  EXPECT_EQ(get(log + ".1"), QByteArray(11, 'b'));
  EXPECT_FALSE(QFile::exists(log));
  put(log, QByteArray(12, 'c'));
  desk::rotate_log_if_oversize(log, 10);
  EXPECT_EQ(get(log + ".1"), QByteArray(12, 'c'));
  EXPECT_EQ(get(log + ".2"), QByteArray(11, 'b'));
  put(log, QByteArray(13, 'd'));
  desk::rotate_log_if_oversize(log, 10);
  EXPECT_EQ(get(log + ".2"), QByteArray(12, 'c')) << "the oldest generation is dropped";
}

TEST_F(Files, SingleInstanceHoldsALockFileOffWindows) {
  EXPECT_TRUE(desk::_claim_client_instance());
  EXPECT_TRUE(desk::_claim_client_instance());  // the holder asking again
  QLockFile other(desk::client_lock_path());
  // Zero turns off expiry by age, so the refusal below depends on the holder being alive and not
  // on how old the file is.
  other.setStaleLockTime(0);
  EXPECT_FALSE(other.tryLock(0));  // held by a live process: a second client is refused
  EXPECT_EQ(other.error(), QLockFile::LockFailedError);
}

TEST_F(Files, ConcurrentLogLinesAndCacheWritesStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([t] {
      // Each of the 6 threads writes 100 lines, 600 in all. The cache is written at 0, 10 and so
      // on up to 90, under one key per thread, so an update lost between threads shows as a
      // missing key or a value below 90.
      for (int i = 0; i < 100; ++i) {
        desk::log_msg(QString("[TEST] thread %1 line %2 ").arg(t).arg(i) + QString(40, 'x'));
        if (i % 10 == 0) desk::_write_local_cache(QString("k%1").arg(t), i);
      }
    });
  for (auto& th : threads) th.join();
  QStringList lines = log_text().split('\n', Qt::SkipEmptyParts);
  EXPECT_EQ(lines.size(), 600);
  // The fixed run of 40 letters up to the end of the line reveals a line that was cut or mixed
  // with another.
  QRegularExpression whole(R"(^\[\d\d:\d\d:\d\d\] \[TEST\] thread \d line \d+ x{40}$)");
  for (const auto& l : lines) ASSERT_TRUE(whole.match(l).hasMatch()) << l.toStdString();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(desk::_read_local_cache(QString("k%1").arg(t), 60)->toInt(), 90);
}

// The data folder and every file the client writes there are the owner's alone, a folder an earlier
// version left open included.
TEST_F(Files, DataFolderAndFilesAreOwnerOnly) {
  if (desk::os::is_windows())
    GTEST_SKIP() << "Windows has no mode bits: the folder lies in the user's profile, whose inherited access list "
                    "admits the user, SYSTEM and Administrators alone, and Qt's permissions there show only the "
                    "read-only attribute";
  QDir().mkpath(data_dir());
  QFile::setPermissions(data_dir(), QFileDevice::Permissions(0x7755));  // rwxr-xr-x, as an older client left it
  desk::_write_local_cache("a", 1);
  desk::save_mode("full");
  desk::log_msg("line");
  const auto owner_dir = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
  const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                      QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
  EXPECT_EQ(QFile::permissions(data_dir()) & (owner_dir | others), owner_dir);
  for (const char* name : {"cache.json", "mode.txt", "zintrail-desk.log"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(QFile::exists(data_dir() + "/" + name));
    EXPECT_EQ(QFile::permissions(data_dir() + "/" + name) & (owner_dir | others),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  }
}
