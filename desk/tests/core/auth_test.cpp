/*
 * Checks that a saved login is split in two, with the token in the secret store and the e-mail in
 * auth.json, and that load_auth() joins them again. The tests look behind the API through
 * store_state and the files of the data directory. They also cover a token found in the file,
 * damaged files and a store that can't be used, where the token may live in memory but must not
 * reach the disk.
 */
#include <QJsonDocument>

#include "test_env.h"

using deskcore_test::DataDirTest;

class Auth : public DataDirTest {};

TEST_F(Auth, SaveLoadClear) {
  EXPECT_FALSE(desk::load_auth());
  desk::save_auth("tok-save-load-1", QJsonObject{{"email", "u@example.com"}, {"plan_id", 1}});
  // The whole object is compared, so a token or the plan_id passed above would fail the test if it
  // were written.
  EXPECT_EQ(QJsonDocument::fromJson(read("auth.json")).object(), (QJsonObject{{"email", "u@example.com"}}));
  auto rec = desk::load_auth();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->token, "tok-save-load-1");
  EXPECT_EQ(rec->email, "u@example.com");
  EXPECT_EQ(store_state->secret, "tok-save-load-1");
  desk::clear_auth();
  EXPECT_FALSE(QFile::exists(data_dir() + "/auth.json"));
  EXPECT_FALSE(store_state->secret);
  EXPECT_FALSE(desk::load_auth());
  desk::clear_auth();  // nothing left to clear is fine
}

TEST_F(Auth, OldFileTokenMovesIntoTheStore) {
  write("auth.json", R"({"token": "tok-old-version-7", "email": "old@example.com"})");
  auto rec = desk::load_auth();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->token, "tok-old-version-7");
  EXPECT_EQ(rec->email, "old@example.com");
  EXPECT_EQ(store_state->secret, "tok-old-version-7");
  EXPECT_EQ(QJsonDocument::fromJson(read("auth.json")).object(), (QJsonObject{{"email", "old@example.com"}}));
  // The file has lost its token by now, so this second load shows that the record no longer
  // depends on it.
  EXPECT_EQ(desk::load_auth()->token, "tok-old-version-7");
}

TEST_F(Auth, DamagedFileMeansNoEmailButStoredTokenCounts) {
  store_state->secret = "tok-damaged-3";
  // One text is cut off, while the other two are valid JSON but not objects; all three must read
  // as a missing e-mail.
  for (QByteArray damaged : {QByteArray("{\"email\": "), QByteArray("[1,2]"), QByteArray("\"text\"")}) {
    write("auth.json", damaged);
    auto rec = desk::load_auth();
    ASSERT_TRUE(rec) << damaged.toStdString();
    EXPECT_EQ(rec->token, "tok-damaged-3");
    EXPECT_EQ(rec->email, "");
  }
  // An empty secret differs from the absent one checked after clear_auth(), yet it must not count
  // as a login either.
  store_state->secret = "";
  EXPECT_FALSE(desk::load_auth()) << "an empty token is no record";
}

TEST_F(Auth, UnavailableStoreKeepsTokenInMemoryOnlyAndSaysSo) {
  store_state->broken = true;
  desk::save_auth("tok-memory-only-9", QJsonObject{{"email", "m@example.com"}});
  auto rec = desk::load_auth();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->token, "tok-memory-only-9");
  EXPECT_TRUE(log_text().contains("凭据存储不可用")) << log_text().toStdString();
  EXPECT_FALSE(all_files().contains("tok-memory-only-9"));

  // The earlier token is still held in memory, so this also shows that a token found in the file
  // takes its place.
  write("auth.json", R"({"token": "tok-migrate-broken-5", "email": "x@example.com"})");
  EXPECT_EQ(desk::load_auth()->token, "tok-migrate-broken-5");
  EXPECT_FALSE(all_files().contains("tok-migrate-broken-5")) << "the clear-text token leaves the file";
  desk::clear_auth();
  EXPECT_FALSE(desk::load_auth());
}

TEST_F(Auth, RealKeychainWithoutSecretServiceFallsBackToMemory) {
  // The bus address names a socket that this test never creates, and without DISPLAY none can be
  // started through X11. Both must be set before the store is first used.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.path() + "/no-bus");
  env.unset("DISPLAY");
  desk::set_secret_store(desk::make_keychain_store("ZintrailTest", "token"));
  desk::save_auth("tok-no-service-77", QJsonObject{{"email", "n@example.com"}});
  auto rec = desk::load_auth();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->token, "tok-no-service-77");
  EXPECT_TRUE(log_text().contains("凭据存储不可用")) << log_text().toStdString();
  EXPECT_FALSE(all_files().contains("tok-no-service-77"));
  // The fallback is logged, so the log is searched too: the message must not carry the token.
  EXPECT_FALSE(log_text().contains("tok-no-service-77"));
}
