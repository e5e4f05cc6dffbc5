// No wait on the UI thread: with a backend and a service that take 5 s for every answer, the window goes through
// a poll, a connect, a disconnect that fails and a repair, and the token dialog through a check, while a 5 ms
// timer records how late the event loop serves it. Anything that waited for an answer would stall it by seconds.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <thread>

#include "main_window.h"
#include "testing/ui_env.h"
#include "token_dialog.h"

namespace zdesk {
namespace {

using uitest::ui;
using uitest::wait_until;

#if defined(__SANITIZE_ADDRESS__)
constexpr double kLagBoundMs = 250;  // the sanitizers make every event slower, never one that waits
#else
constexpr double kLagBoundMs = 50;
#endif

// The largest lateness of a 5 ms timer while `body` runs the event loop.
class LagMeter {
 public:
  LagMeter() {
    clock_.start();
    probe_.setTimerType(Qt::PreciseTimer);
    probe_.setInterval(5);
    QObject::connect(&probe_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      if (last_ns_ > 0) max_ms_ = std::max(max_ms_, (now - last_ns_ - 5'000'000) / 1e6);
      last_ns_ = now;
    });
    probe_.start();
  }
  double max_ms() const { return max_ms_; }

 private:
  QElapsedTimer clock_;
  QTimer probe_;
  qint64 last_ns_ = 0;
  double max_ms_ = 0;
};

class LagTest : public uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    const auto slow = [](QJsonObject answer) {
      return [answer](const testing_http::Request&) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        return uitest::json_reply(answer);
      };
    };
    backend_->set_override(
        "/api/status",
        slow({{"success", true}, {"corvex", true}, {"mode", "split"}, {"chan_mode", "wg"}, {"tunnel_state", "up"}}));
    backend_->set_override("/api/start", slow({{"success", true}, {"message", "内核已启动"}}));
    backend_->set_override("/api/stop", slow({{"success", false}}));
    backend_->set_override("/api/repair", slow({{"success", true}}));
    std::lock_guard l(service_mu_);
    service_handler_ = slow({{"email", "a@b.c"}, {"plan_name", "月度会员"}});
  }
};

TEST_F(LagTest, SlowBackendAndServiceNeverStallTheWindow) {
  LagMeter meter;
  Zintrail w(nullptr, Zintrail::Startup::deferred);
  w.subscription_type = QStringLiteral("pro");
  w.saved_token = "tok";
  w.update_subscription_ui();
  w.show();
  ui(w).poller->poll();
  ui(w).main_button->click();
  ASSERT_TRUE(wait_until([&] { return w.state() == VpnState::CONNECTED; }, 20000));
  // A slow status answer while connected is not a lost backend.
  ASSERT_TRUE(wait_until([&] { return !ui(w).poller->in_flight(); }, 20000));
  ui(w).poller->poll();
  ASSERT_TRUE(wait_until([&] { return !ui(w).poller->in_flight(); }, 20000));
  EXPECT_EQ(w.state(), VpnState::CONNECTED);
  EXPECT_EQ(ui(w).status_label->text(), "已连接");
  ui(w).main_button->click();
  ASSERT_TRUE(wait_until([&] { return w.state() == VpnState::DISCONNECT_ERROR; }, 20000));
  ui(w).repair_button->click();
  ASSERT_TRUE(wait_until([&] { return w.state() == VpnState::DISCONNECTED; }, 20000));

  SubscriptionDialog d;
  d.show();
  d.token_input->setText("tok-2");
  d.verify_button->click();
  ASSERT_TRUE(wait_until([&] { return d.result() == QDialog::Accepted; }, 20000));
  EXPECT_LT(meter.max_ms(), kLagBoundMs);
  std::printf("largest event-loop stall: %.1f ms\n", meter.max_ms());
}

}  // namespace
}  // namespace zdesk
