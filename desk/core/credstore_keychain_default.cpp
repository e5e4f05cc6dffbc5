// QtKeychain jobs are asynchronous; callers (UI or background threads) wait for each one, one job at a
// time, bounded by a time-out so that a stuck store never hangs us.
#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QThread>
#include <functional>
#include <future>
#include <mutex>

#include "credstore.h"

namespace desk {

namespace {

constexpr int kJobTimeoutMs = 20000;

// QtKeychain queues its jobs on an executor object that lives in the thread which first used it, so jobs
// started from a thread that is blocked (the UI thread waiting for a worker) would never run. All jobs
// therefore run on one dedicated thread with its own event loop; callers on any thread wait for the answer.
class KeychainThread {
 public:
  static KeychainThread& instance() {
    static KeychainThread* self = new KeychainThread;  // stopped by a post routine, never destroyed
    return *self;
  }
  // Runs `fn` on the keychain thread; false when the application object is gone.
  bool post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (!context_) return false;
    return QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
  }

 private:
  KeychainThread() {
    thread_ = new QThread;
    thread_->setObjectName("keychain");
    context_ = new QObject;
    context_->moveToThread(thread_);
    QObject::connect(thread_, &QThread::finished, context_, &QObject::deleteLater);
    thread_->start();
    qAddPostRoutine([] { instance().stop(); });
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      context_ = nullptr;
    }
    thread_->quit();
    thread_->wait(5000);
  }

  std::mutex mu_;
  QThread* thread_ = nullptr;
  QObject* context_ = nullptr;
};

class KeychainStore : public SecretStore {
 public:
  KeychainStore(QString service, QString key) : service_(std::move(service)), key_(std::move(key)) {}

  Outcome read(QString& secret) override {
    auto answer = run([service = service_] { return new QKeychain::ReadPasswordJob(service); },
                      [](QKeychain::Job* job) { return static_cast<QKeychain::ReadPasswordJob*>(job)->textData(); });
    if (answer.outcome.ok) secret = answer.text;
    return answer.outcome;
  }
  Outcome write(const QString& secret) override {
    return run(
               [service = service_, secret] {
                 auto* job = new QKeychain::WritePasswordJob(service);
                 job->setTextData(secret);
                 return job;
               },
               {})
        .outcome;
  }
  Outcome remove() override {
    return run([service = service_] { return new QKeychain::DeletePasswordJob(service); }, {}).outcome;
  }

 private:
  struct Answer {
    Outcome outcome;
    QString text;
  };

  Answer run(std::function<QKeychain::Job*()> make, std::function<QString(QKeychain::Job*)> take) {
    if (!QCoreApplication::instance()) return {{false, false, "no application object"}, {}};
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> future = promise->get_future();
    bool posted = KeychainThread::instance().post([=, key = key_] {
      QKeychain::Job* job = make();
      job->setAutoDelete(true);
      job->setInsecureFallback(false);
      job->setKey(key);
      QObject::connect(job, &QKeychain::Job::finished,
                       [promise, take](QKeychain::Job* done) { promise->set_value(answer_of(done, take)); });
      job->start();
    });
    if (!posted) return {{false, false, "credential store thread is not running"}, {}};
    if (future.wait_for(std::chrono::milliseconds(kJobTimeoutMs)) != std::future_status::ready)
      return {{false, false, "timed out"}, {}};
    return future.get();
  }

  static Answer answer_of(QKeychain::Job* job, const std::function<QString(QKeychain::Job*)>& take) {
    if (job->error() == QKeychain::NoError) return {{true, false, {}}, take ? take(job) : QString()};
    if (job->error() == QKeychain::EntryNotFound) return {{false, true, job->errorString()}, {}};
    return {{false, false, job->errorString()}, {}};
  }

  QString service_;
  QString key_;
};

}  // namespace

std::unique_ptr<SecretStore> make_keychain_store(const QString& service, const QString& key) {
  return std::make_unique<KeychainStore>(service, key);
}

}  // namespace desk
