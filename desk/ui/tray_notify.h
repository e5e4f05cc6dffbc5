// The one path for balloon notifications: drops chatter, suppresses a repeated (title, text) pair for the
// cooldown, and forgets pairs older than four cooldowns.
#pragma once

#include <QString>
#include <functional>

class QSystemTrayIcon;

namespace zdesk {

// Shows a balloon on `tray` (nullptr: only the bookkeeping runs); true when it was shown. UI thread only.
bool tray_notify(QSystemTrayIcon* tray, const QString& title, const QString& text, int msecs = 8000, bool warn = false,
                 bool chatter = false);

// Test seams: the monotonic clock in seconds, the switches, the number of remembered pairs, a reset.
void tray_notify_set_clock(std::function<double()> now_s);
void tray_notify_set_switches(bool notify, bool chatter);
int tray_notify_remembered();
void tray_notify_reset();
// Observes every balloon that is shown (title, text, warn).
void tray_notify_set_sink(std::function<void(const QString&, const QString&, bool)> sink);

}  // namespace zdesk
