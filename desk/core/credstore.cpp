// QtKeychain jobs are asynchronous; each one runs here in a local event loop on the calling thread
// (UI or background), one job at a time, bounded by a time-out so that a stuck store never hangs us.
#include "credstore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <mutex>

#include "log.h"

namespace desk {

namespace {

constexpr int kJobTimeoutMs = 20000;

class KeychainStore : public SecretStore {
 public:
  KeychainStore(QString service, QString key) : service_(std::move(service)), key_(std::move(key)) {}

  Outcome read(QString& secret) override {
    auto* job = new QKeychain::ReadPasswordJob(service_);
    Outcome out = run(job);
    if (out.ok) secret = job->textData();
    finish(job, out);
    return out;
  }
  Outcome write(const QString& secret) override {
    auto* job = new QKeychain::WritePasswordJob(service_);
    job->setTextData(secret);
    Outcome out = run(job);
    finish(job, out);
    return out;
  }
  Outcome remove() override {
    auto* job = new QKeychain::DeletePasswordJob(service_);
    Outcome out = run(job);
    finish(job, out);
    return out;
  }

 private:
  Outcome run(QKeychain::Job* job) {
    if (!QCoreApplication::instance()) return {false, false, "no application object"};
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key_);
    QEventLoop loop;
    bool done = false;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
      done = true;
      loop.quit();
    });
    QTimer::singleShot(kJobTimeoutMs, &loop, &QEventLoop::quit);
    job->start();
    if (!done) loop.exec();
    if (!done) return {false, false, "timed out"};
    if (job->error() == QKeychain::NoError) return {true, false, {}};
    if (job->error() == QKeychain::EntryNotFound) return {false, true, job->errorString()};
    return {false, false, job->errorString()};
  }
  // A job that never finished may still call back later: leave it alive rather than free it under its feet.
  static void finish(QKeychain::Job* job, const Outcome& out) {
    if (out.ok || out.not_found || out.error != "timed out") delete job;
  }

  QString service_;
  QString key_;
};

std::mutex g_mu;  // serialises store jobs and guards the slots below
std::unique_ptr<SecretStore> g_store;
std::optional<QString> g_memory_token;  // this run's token when the store cannot keep it

SecretStore& store() {
  if (!g_store) g_store = make_keychain_store();
  return *g_store;
}

void log_unavailable(const QString& what, const QString& error) {
  log_msg(QString("凭据存储不可用 (%1: %2), token 仅保存在本次运行的内存中, 不写入磁盘").arg(what, error));
}

}  // namespace

std::unique_ptr<SecretStore> make_keychain_store(const QString& service, const QString& key) {
  return std::make_unique<KeychainStore>(service, key);
}

void set_secret_store(std::unique_ptr<SecretStore> s) {
  std::lock_guard lock(g_mu);
  g_store = std::move(s);
  g_memory_token.reset();
}

std::optional<QString> cred_read_token() {
  std::lock_guard lock(g_mu);
  QString secret;
  auto out = store().read(secret);
  if (out.ok && !secret.isEmpty()) return secret;
  if (!out.ok && !out.not_found) log_unavailable("读取", out.error);
  return g_memory_token;
}

bool cred_write_token(const QString& token) {
  std::lock_guard lock(g_mu);
  g_memory_token = token;
  auto out = store().write(token);
  if (!out.ok) log_unavailable("保存", out.error);
  return out.ok;
}

void cred_delete_token() {
  std::lock_guard lock(g_mu);
  g_memory_token.reset();
  auto out = store().remove();
  if (!out.ok && !out.not_found) log_unavailable("删除", out.error);
}

}  // namespace desk
