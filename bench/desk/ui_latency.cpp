// Client responsiveness: how late the real window's event loop runs a 5 ms timer while the window polls a
// backend that answers at once, and one that answers "/api/status" only after a delay (10 s by default).
// The backend is a threaded loopback stub, so nothing it does runs on the measured event loop. Each phase
// runs in DISCONNECTED and in CONNECTED (where each applied status also starts an engine check).
//
//   bench_desk_ui [seconds-per-phase] [slow-answer-seconds]     (defaults 20 and 10)
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "main_window.h"
#include "settings.h"
#include "test_http_server.h"

namespace {

using testing_http::Reply;
using testing_http::Request;

struct LagFigures {
  size_t ticks = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
};

// Runs the event loop for `seconds` with a 5 ms precise timer and records how late each tick fires.
LagFigures measure_lag(int seconds) {
  std::vector<double> lags;
  QElapsedTimer clock;
  clock.start();
  qint64 expected_ns = 5'000'000;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  probe.setInterval(5);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    lags.push_back(std::max<qint64>(0, now - expected_ns) / 1e6);
    expected_ns = now + 5'000'000;
  });
  probe.start();
  QEventLoop loop;
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
  probe.stop();
  LagFigures f;
  f.ticks = lags.size();
  if (lags.empty()) return f;
  std::sort(lags.begin(), lags.end());
  f.p50_ms = lags[lags.size() / 2];
  f.p99_ms = lags[std::min(lags.size() - 1, lags.size() * 99 / 100)];
  f.max_ms = lags.back();
  return f;
}

std::string json_status(bool engine_running) {
  return engine_running ? R"({"success":true,"corvex":true,"admin":false,"mode":"split","chan_mode":"wg"})"
                        : R"({"success":true,"corvex":false,"admin":false,"mode":"","chan_mode":""})";
}

// The backend and the engine API on one stub: "/api/status" waits `delay_s` (0: answers at once).
class StubBackend {
 public:
  explicit StubBackend(std::atomic<int>& delay_s, std::atomic<bool>& running)
      : stub_([&delay_s, &running](const Request& r) {
          Reply reply;
          const std::string path = r.target.substr(0, r.target.find('?'));
          if (path == "/api/status") {
            for (int i = 0; i < delay_s.load() * 10; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            reply.body = json_status(running.load());
          } else if (path == "/connections") {
            reply.body = R"({"uploadTotal":1000,"downloadTotal":2000})";
          } else if (path == "/proxies") {
            reply.body = R"({"proxies":{}})";
          } else {
            reply.status = 204;
            reply.body.clear();
          }
          return reply;
        }) {}
  QString base() const { return QString::fromStdString(stub_.base()); }

 private:
  testing_http::Server stub_;
};

void print_row(const char* backend, const char* state, const LagFigures& f) {
  std::printf("%-26s %-13s %7zu %9.1f %9.1f %9.1f\n", backend, state, f.ticks, f.p50_ms, f.p99_ms, f.max_ms);
}

LagFigures phase(zdesk::Zintrail& w, bool connected, int seconds) {
  if (connected) {
    w.set_running(true);
    w.set_vpn_state(zdesk::VpnState::CONNECTED, true);
  } else {
    w.set_running(false);
    w.set_vpn_state(zdesk::VpnState::DISCONNECTED, true);
  }
  return measure_lag(seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
  const int slow_s = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QTemporaryDir data;
  std::atomic<int> delay_s{0};
  std::atomic<bool> running{false};
  StubBackend backend(delay_s, running);
  qputenv("APPDATA", data.path().toUtf8());
  qputenv("ZDESK_API", backend.base().toUtf8());
  qputenv("ZDESK_CLASH_API", backend.base().toUtf8());
  qputenv("ZDESK_DELAY_URL", (backend.base() + "/generate_204").toUtf8());
  desk::reload_settings();
  desk::FixedAddresses fixed;
  fixed.backend_status_url = backend.base() + "/api/status";
  fixed.service_base = backend.base();
  fixed.inbound_port = 1;  // nothing listens: the delay probe's last fallback fails at once
  desk::set_fixed_addresses_for_tests(fixed);

  std::printf("window event-loop lag (5 ms timer), %d s per phase, slow backend answers after %d s\n", seconds, slow_s);
  std::printf("%-26s %-13s %7s %9s %9s %9s\n", "backend", "state", "ticks", "p50 ms", "p99 ms", "max ms");
  delay_s = slow_s;
  QElapsedTimer built;
  built.start();
  zdesk::Zintrail w;
  const double build_ms = built.nsecsElapsed() / 1e6;
  w.subscription_type = QStringLiteral("bench");
  w.saved_token = QStringLiteral("bench-token");
  w.update_subscription_ui();
  w.show();

  delay_s = 0;
  running = false;
  print_row("answers at once", "DISCONNECTED", phase(w, false, seconds));
  running = true;
  print_row("answers at once", "CONNECTED", phase(w, true, seconds));
  delay_s = slow_s;
  running = false;
  print_row("status after delay", "DISCONNECTED", phase(w, false, seconds));
  running = true;
  print_row("status after delay", "CONNECTED", phase(w, true, seconds));
  std::printf("window construction with the slow backend: %.0f ms\n", build_ms);
  std::fflush(stdout);
  // Polls still in flight hold the stub's threads; leave without waiting for them.
  std::_Exit(0);
}
