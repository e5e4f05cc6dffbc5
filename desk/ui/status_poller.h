// The window's 2-second status poll. At each tick one background task asks the backend for its status, adds
// the traffic rates and the delay it measures through the engine, and reports the answer once through
// status_done on the UI thread. A new poll starts only after the previous answer was reported, so slow polls
// stretch the interval instead of piling up.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <functional>
#include <memory>

#include "shared_flags.h"

class QTimer;

namespace zdesk {

struct PollMemory;

class StatusPoller : public QObject {
  Q_OBJECT

 public:
  // The status call's time-out; a confirmation that the backend is gone waits as long.
  static constexpr double kStatusTimeoutS = 10;
  // `flags`: the window's state and engine flag, read by the task to decide what it measures. The timer
  // ("pollTimer") runs from construction.
  StatusPoller(std::shared_ptr<const SharedFlags> flags, QObject* parent);
  ~StatusPoller() override;

  // While `hold` returns true a tick starts nothing (a connect or disconnect in flight, the start-up checks).
  void set_hold(std::function<bool()> hold) { _hold = std::move(hold); }
  void start();
  void stop();
  bool active() const;
  int interval_ms() const;
  // A poll was started and its answer not yet reported.
  bool in_flight() const { return _in_flight; }

 public slots:
  // One poll now, unless held or one is in flight: the timer's action.
  void poll();

 signals:
  // The backend's answer (or the failure answer) with "up_rate", "down_rate", "test_games_running" and
  // "delay_ms" added, and "proxy_ours" when the window is about to adopt a running session.
  void status_done(const QJsonObject& answer);

 private:
  std::shared_ptr<const SharedFlags> _flags;
  std::shared_ptr<PollMemory> _memory;  // the traffic totals of the last poll, used by one task at a time
  std::function<bool()> _hold;
  QTimer* _timer = nullptr;
  bool _in_flight = false;
};

}  // namespace zdesk
