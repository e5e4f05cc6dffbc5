#include "status_poller.h"

#include <QJsonArray>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <optional>

#include "bridge.h"
#include "probes.h"
#include "settings.h"
#include "status_answer.h"
#include "sysproxy.h"
#include "ui_dispatch.h"

namespace zdesk {

struct PollMemory {
  std::optional<qint64> last_up_total, last_down_total;
  double last_traffic_ts = 0;
};

namespace {

// Rates from the engine's totals; the totals are remembered only when they arrived, so the next rate spans a gap.
void add_rates(PollMemory& m, QJsonObject& answer) {
  const double now = monotonic_s();
  const auto [up, down] = desk::_clash_traffic_totals();
  double up_rate = 0, down_rate = 0;
  if (up && down) {
    // The first sample has nothing to compare with and gives 0. Totals of 1000000 and then 3000000
    // read 2 seconds apart give 2000000 / 2 = 1000000 per second.
    if (m.last_up_total && m.last_down_total && now > m.last_traffic_ts) {
      const double dt = now - m.last_traffic_ts;
      // A total lower than the remembered one, as after a counter restart, would give a negative
      // rate; it is reported as 0.
      up_rate = std::max(0.0, static_cast<double>(*up - *m.last_up_total) / dt);
      down_rate = std::max(0.0, static_cast<double>(*down - *m.last_down_total) / dt);
    }
    m.last_up_total = up;
    m.last_down_total = down;
    m.last_traffic_ts = now;
  }
  answer["up_rate"] = up_rate;
  answer["down_rate"] = down_rate;
}

void add_probes(const SharedFlags& f, QJsonObject& answer) {
  const bool local_test = desk::settings().LOCAL_TEST_MODE;
  const bool connected = f.connected();
  const QStringList games = (local_test && connected) ? desk::_test_games_running() : QStringList();
  answer["test_games_running"] = QJsonArray::fromStringList(games);
  std::optional<int> delay;
  // The delay is measured only while connected, and in local test mode only when a test game runs
  // as well; otherwise delay_ms is null, which differs from a measured 0.
  if (connected && (!local_test || !games.isEmpty())) delay = desk::_clash_delay();
  answer["delay_ms"] = delay ? QJsonValue(*delay) : QJsonValue(QJsonValue::Null);
}

// A session that the window is about to adopt (the client restarted while the backend ran): whether the system
// proxy points at the engine is read here, beside the UI thread, since the adoption switches nothing on.
void add_adoption_check(const SharedFlags& f, QJsonObject& answer) {
  const bool idle = f.state.load() == static_cast<int>(VpnState::DISCONNECTED);
  // When a condition fails, proxy_ours is left out rather than set to false, so a reader can tell
  // "not checked" from "not ours".
  if (!idle || !reports_active_session(answer) || !json_truthy(answer.value("corvex")) ||
      desk::settings().LOCAL_TEST_MODE) {
    return;
  }
  answer["proxy_ours"] = desk::_read_system_proxy() == desk::PROXY_SERVER;
}

}  // namespace

StatusPoller::StatusPoller(std::shared_ptr<const SharedFlags> flags, QObject* parent)
    : QObject(parent), _flags(std::move(flags)), _memory(std::make_shared<PollMemory>()) {
  setObjectName("statusPoller");
  _timer = new QTimer(this);
  _timer->setObjectName("pollTimer");
  _timer->setInterval(2000);
  connect(_timer, &QTimer::timeout, this, &StatusPoller::poll);
  _timer->start();
}

StatusPoller::~StatusPoller() = default;

void StatusPoller::start() { _timer->start(); }
void StatusPoller::stop() { _timer->stop(); }
bool StatusPoller::active() const { return _timer->isActive(); }
int StatusPoller::interval_ms() const { return _timer->interval(); }

void StatusPoller::poll() {
  if (_in_flight || (_hold && _hold())) return;
  _in_flight = true;
  QPointer<StatusPoller> self(this);
  auto flags = _flags;
  auto memory = _memory;
  run_detached("状态轮询", [self, flags, memory] {
    QJsonObject answer = desk::api_get("/api/status", kStatusTimeoutS);
    add_rates(*memory, answer);
    add_probes(*flags, answer);
    add_adoption_check(*flags, answer);
    ui_post_to(self, [answer](StatusPoller* p) {
      p->_in_flight = false;
      emit p->status_done(answer);
    });
  });
}

}  // namespace zdesk
