/*
 * Carries closures from background threads to the UI thread through one QObject owned by the
 * application object. Installing sets the target, posting queues on it, and its destruction clears
 * it; the mutex guards that pointer throughout, so a post either finds a live target or returns
 * false.
 */
#include "ui_dispatch.h"

#include <QCoreApplication>
#include <QObject>
#include <exception>
#include <mutex>
#include <thread>

#include "log.h"

namespace zdesk {

namespace {

std::mutex g_mutex;
QObject* g_target = nullptr;

// Lives in the UI thread as a child of the application; posting stops the moment it is destroyed.
class Anchor : public QObject {
 public:
  using QObject::QObject;
  ~Anchor() override {
    // Waits for a post in progress, so no thread still uses the pointer when the base destructor
    // runs.
    std::lock_guard lock(g_mutex);
    g_target = nullptr;
  }
};

}  // namespace

void ui_dispatch_install() {
  std::lock_guard lock(g_mutex);
  if (g_target || !QCoreApplication::instance()) return;
  g_target = new Anchor(QCoreApplication::instance());
}

bool ui_post(std::function<void()> fn) {
  std::lock_guard lock(g_mutex);
  if (!g_target) return false;
  return QMetaObject::invokeMethod(g_target, std::move(fn), Qt::QueuedConnection);
}

void run_detached(const char* what, std::function<void()> task) {
  std::thread([what, task = std::move(task)] {
    // An exception leaving a thread function would end the process through std::terminate.
    try {
      task();
    } catch (const std::exception& e) {
      desk::log_msg(QStringLiteral("%1 异常: %2").arg(QString::fromUtf8(what), QString::fromUtf8(e.what())));
    } catch (...) {
      desk::log_msg(QStringLiteral("%1 异常").arg(QString::fromUtf8(what)));
    }
  }).detach();
}

}  // namespace zdesk
