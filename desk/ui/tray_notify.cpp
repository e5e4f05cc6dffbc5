/*
 * Shows tray messages while holding back repeats of the same title and text within a cooldown. One
 * Notifier, created on first use, holds the clock, the switches, the times of recent messages and
 * an optional sink; the setter functions replace its parts and tray_notify_reset restores the
 * defaults.
 */
#include "tray_notify.h"

#include <QElapsedTimer>
#include <QMap>
#include <QPair>
#include <QSystemTrayIcon>

#include "log.h"
#include "settings.h"

namespace zdesk {

namespace {

double steady_now() {
  static QElapsedTimer t = [] {
    QElapsedTimer e;
    e.start();
    return e;
  }();
  return static_cast<double>(t.nsecsElapsed()) / 1e9 + 1e6;  // far from 0, so "never shown" is always old
}

struct Notifier {
  std::function<double()> now = steady_now;
  bool notify = desk::TRAY_NOTIFY;
  bool chatter = desk::TRAY_NOTIFY_CHATTER;
  QMap<QPair<QString, QString>, double> last;  // _TRAY_NOTIFY_LAST
  std::function<void(const QString&, const QString&, bool)> sink;
};

Notifier& notifier() {
  static Notifier n;
  return n;
}

}  // namespace

bool tray_notify(QSystemTrayIcon* tray, const QString& title, const QString& text, int msecs, bool warn, bool chatter) {
  Notifier& n = notifier();
  if (chatter && !n.chatter) return false;
  if (!n.notify) return false;
  const double cooldown = desk::TRAY_NOTIFY_COOLDOWN;
  const double now = n.now();
  const auto key = qMakePair(title, text);
  auto it = n.last.constFind(key);
  // With a cooldown of 10, a message shown at 100 is skipped at 105 and shown again at 110. A
  // skipped repeat does not renew the stored time, so steady repeats still get through.
  if (it != n.last.constEnd() && now - it.value() < cooldown) {
    desk::log_msg(QStringLiteral("[NOTIFY] 冷却期内跳过: %1").arg(title));
    return false;
  }
  n.last.insert(key, now);
  // Entries older than four cooldowns can no longer suppress anything; dropping them keeps
  // changing texts from growing the map without end.
  for (auto p = n.last.begin(); p != n.last.end();) {
    p = (now - p.value() > cooldown * 4) ? n.last.erase(p) : std::next(p);
  }
  // Without a tray the message still counts as shown: its time is stored, the sink is called and
  // the result is true.
  if (tray) {
    tray->showMessage(title, text, warn ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information, msecs);
  }
  if (n.sink) n.sink(title, text, warn);
  return true;
}

void tray_notify_set_clock(std::function<double()> now_s) { notifier().now = now_s ? std::move(now_s) : steady_now; }

void tray_notify_set_switches(bool notify, bool chatter) {
  notifier().notify = notify;
  notifier().chatter = chatter;
}

int tray_notify_remembered() { return static_cast<int>(notifier().last.size()); }

void tray_notify_reset() {
  Notifier& n = notifier();
  n.last.clear();
  n.now = steady_now;
  n.notify = desk::TRAY_NOTIFY;
  n.chatter = desk::TRAY_NOTIFY_CHATTER;
  n.sink = nullptr;
}

void tray_notify_set_sink(std::function<void(const QString&, const QString&, bool)> sink) {
  notifier().sink = std::move(sink);
}

}  // namespace zdesk
