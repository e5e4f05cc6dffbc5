// Shared fixture: a private data directory (APPDATA), a memory credential store, settings re-read.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <optional>
#include <ostream>

#include "credstore.h"
#include "files.h"
#include "settings.h"

// Readable QString values in assertion messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace deskcore_test {

// A secret store in memory that can be told to fail like an unavailable store.
class MemoryStore : public desk::SecretStore {
 public:
  // The test keeps a shared pointer to this after the store itself has been handed over, so it can
  // inspect the secret or switch `broken` on while the store is in use.
  struct State {
    // Empty optional means nothing stored; a stored empty string still counts as found.
    std::optional<QString> secret;
    bool broken = false;
  };
  explicit MemoryStore(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Outcome read(QString& secret) override {
    if (state_->broken) return {false, false, "The name org.freedesktop.secrets was not provided"};
    // The second flag separates a missing secret from a broken store, where both flags are false.
    // `secret` is left untouched in both cases.
    if (!state_->secret) return {false, true, "not found"};
    secret = *state_->secret;
    return {true, false, {}};
  }
  Outcome write(const QString& secret) override {
    if (state_->broken) return {false, false, "The name org.freedesktop.secrets was not provided"};
    state_->secret = secret;
    return {true, false, {}};
  }
  Outcome remove() override {
    if (state_->broken) return {false, false, "The name org.freedesktop.secrets was not provided"};
    // Taken before the reset, which would make it false. Removing from an empty store gives
    // {false, true}, the same flags as a read that finds nothing.
    bool had = state_->secret.has_value();
    state_->secret.reset();
    return {had, !had, {}};
  }

 private:
  std::shared_ptr<State> state_;
};

// Sets environment variables for one test and restores them after.
class EnvGuard {
 public:
  void set(const char* name, const QString& value) {
    remember(name);
    qputenv(name, value.toUtf8());
  }
  void unset(const char* name) {
    remember(name);
    qunsetenv(name);
  }
  ~EnvGuard() {
    // A variable that was not set before is unset again rather than left empty. Settings are
    // re-read last, once the old environment is back.
    for (auto& [name, old] : saved_) {
      if (old)
        qputenv(name.c_str(), *old);
      else
        qunsetenv(name.c_str());
    }
    desk::reload_settings();
  }

 private:
  void remember(const char* name) {
    // Only the first call for a name saves anything: with "0" outside the test, set to "1" and
    // then "2", the saved value stays "0".
    if (!saved_.count(name))
      saved_[name] = qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
  }
  std::map<std::string, std::optional<QByteArray>> saved_;
};

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    env.set("APPDATA", tmp.path());
    // Must follow the APPDATA change, so that the settings are read with the temporary directory
    // in place.
    desk::reload_settings();
    store_state = std::make_shared<MemoryStore::State>();
    desk::set_secret_store(std::make_unique<MemoryStore>(store_state));
  }
  void TearDown() override { desk::set_secret_store(nullptr); }

  QString data_dir() const { return tmp.path() + "/Zintrail"; }
  // A missing file and an empty one both give an empty array.
  QByteArray read(const QString& name) const {
    QFile f(data_dir() + "/" + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  void write(const QString& name, const QByteArray& data) const {
    // The fresh temporary directory has no data directory yet. A failed ASSERT below leaves only
    // this helper, not the calling test.
    QDir().mkpath(data_dir());
    QFile f(data_dir() + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
  }
  QString log_text() const { return QString::fromUtf8(read("zintrail-desk.log")); }
  // Every byte under the data directory, to prove that a secret never lands on disk.
  QByteArray all_files() const {
    QByteArray all;
    for (const auto& name : QDir(data_dir()).entryList(QDir::Files)) all += read(name);
    return all;
  }

  // Declared before `env`, so it is destroyed after it: the environment is restored while the
  // directory still exists.
  QTemporaryDir tmp;
  EnvGuard env;
  std::shared_ptr<MemoryStore::State> store_state;
};

}  // namespace deskcore_test
