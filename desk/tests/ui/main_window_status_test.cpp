// The status poll and the node row on the real window against a scripted backend.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QtTest/QTest>
#include <chrono>
#include <thread>

#include "main_window.h"
#include "node_text.h"
#include "session_look.h"
#include "settings.h"
#include "status_answer.h"
#include "testing/ui_env.h"
#include "tray_notify.h"

namespace zdesk {
namespace {

using uitest::ui;
using uitest::wait_until;

// Offers two ways to deliver a status: poll() makes a real request to the scripted backend, while
// apply() emits the poller's signal with a given answer and sends no request of its own.
class StatusTest : public uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // Keeps just the titles of tray notifications; the tests here count or look up titles and
    // ignore the text and the warning flag.
    tray_notify_set_sink([this](const QString& t, const QString&, bool) { titles << t; });
  }
  // The constructor already asks for the status once to pick the default mode, so a test that
  // depends on that answer scripts the backend before calling this. The timer is stopped so that
  // later polls happen on request.
  std::unique_ptr<Zintrail> make_window() {
    auto w = std::make_unique<Zintrail>();
    ui(*w).poller->stop();
    w->controller().set_backend_reviver([] {});  // these tests count the status calls
    w->subscription_type = QStringLiteral("pro");
    w->saved_token = "tok";
    return w;
  }
  // One real poll: request on a background thread, applied on the UI thread.
  void poll(Zintrail& w) {
    // A failed ASSERT leaves just this helper, not the calling test, which then continues with its
    // own checks.
    StatusPoller* poller = ui(w).poller;
    poller->poll();
    ASSERT_TRUE(poller->in_flight());
    ASSERT_TRUE(wait_until([&] { return !poller->in_flight(); }));
  }
  // A status answer as the poll reports it.
  static void apply(Zintrail& w, const QJsonObject& answer) { emit ui(w).poller->status_done(answer); }
  // Counts occurrences in the whole log so far, so a short prefix such as "[GAME] " counts each
  // line that carries it.
  int log_count(const QString& s) const { return static_cast<int>(log_text().count(s)); }
  QStringList titles;
};

// A healthy session in split mode without elevation; tests change single fields of the copy they
// get.
QJsonObject running_status(const QString& chan = "wg") {
  return {{"success", true}, {"corvex", true}, {"mode", "split"}, {"chan_mode", chan}, {"admin", false}};
}

// Traces three polls: the first sets the base for the rates, the second sees upload grow, and the
// third sees totals lower than before.
TEST_F(StatusTest, RatesStartAtZeroAndNeverGoNegative) {
  auto w = make_window();
  backend_->set_status(running_status());
  w->set_vpn_state(VpnState::CONNECTED, true);
  w->set_running(true);
  // The first totals are a base and not traffic of this session: 1000 and 5000 bytes still show 0
  // B/s in both directions.
  backend_->set_totals(1000, 5000);
  poll(*w);
  EXPECT_EQ(ui(*w).up_label->text(), "↑  0 B/s");
  EXPECT_EQ(ui(*w).down_label->text(), "↓  0 B/s");
  EXPECT_EQ(w->state(), VpnState::CONNECTED);
  // Upload grows by 5,000,000 bytes and download by none. The rate depends on the real time
  // between the polls, so just the unit is checked for upload, while download must be exactly
  // zero.
  backend_->set_totals(1000 + 5'000'000, 5000);
  poll(*w);
  EXPECT_TRUE(ui(*w).up_label->text().endsWith("MB/s") || ui(*w).up_label->text().endsWith("KB/s"))
      << ui(*w).up_label->text().toStdString();
  EXPECT_EQ(ui(*w).down_label->text(), "↓  0 B/s");
  // 10 is below the previous 5,001,000, so the difference would be negative; the label shows 0 B/s
  // instead.
  backend_->set_totals(10, 10);  // engine restarted
  poll(*w);
  EXPECT_EQ(ui(*w).up_label->text(), "↑  0 B/s");
  // The delay probes all fail here (no inbound, no outbounds): nothing was measured, and the figure says so.
  EXPECT_EQ(ui(*w).delay_label->text(), "延迟  --");
  // Every probe of this session failed: the graph counts them as lost; a disconnect clears it.
  EXPECT_EQ(w->findChild<QLabel*>("latencyStats")->text(), "抖动 -- · 丢包 100%");
  // Leaving the session empties the graph, which turns the loss from 100% into "--": no samples is
  // not the same as no loss.
  w->set_vpn_state(VpnState::DISCONNECTED, true);
  EXPECT_EQ(w->findChild<QLabel*>("latencyStats")->text(), "抖动 -- · 丢包 --");
}

// Two things hold a poll back, an earlier poll still in flight and a connect in progress; request
// counts at the backend show that nothing was sent.
TEST_F(StatusTest, PollWaitsWhileBusy) {
  auto w = make_window();
  StatusPoller* poller = ui(*w).poller;
  // One poll at a time: a tick while one is in flight starts nothing.
  backend_->set_override("/api/status", [](const testing_http::Request&) {
    // 300 ms is long enough for the second poll() call to find the first still unanswered.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return uitest::json_reply({{"success", true}, {"corvex", false}});
  });
  poller->poll();
  poller->poll();
  ASSERT_TRUE(wait_until([&] { return !poller->in_flight(); }));
  EXPECT_EQ(backend_->stub().count("/api/status"), 2);  // the default-mode probe of construction and one poll
  // A connect in flight holds the poll.
  backend_->set_start({{"success", true}}, 700);
  // The start answer takes 700 ms, longer than the 200 ms wait below, so the count is read while
  // the connect is still pending.
  ui(*w).main_button->click();
  poller->poll();
  EXPECT_FALSE(poller->in_flight());
  QTest::qWait(200);
  EXPECT_EQ(backend_->stub().count("/api/status"), 2);
  ASSERT_TRUE(wait_until([&] { return w->state() == VpnState::CONNECTED; }));
}

// A session whose engine has stopped must end in the window as well, and the node it was connected
// to must be forgotten with it.
TEST_F(StatusTest, EngineStoppedWhileConnectedDisconnects) {
  auto w = make_window();
  w->set_nodes(QJsonArray{QJsonObject{{"id", "n1"}, {"name", "Tokyo"}, {"region", "jp"}}});
  apply(*w, running_status());  // a running session, adopted with the row's node
  ASSERT_EQ(w->state(), VpnState::CONNECTED);
  ASSERT_FALSE(w->connected_node_record().isEmpty());
  QJsonObject stopped = running_status();
  stopped["corvex"] = false;
  // The stopped status is scripted at the backend rather than passed to apply(), so whoever asks
  // for the status gets the same answer.
  backend_->set_status(stopped);
  poll(*w);
  EXPECT_EQ(w->state(), VpnState::DISCONNECTED);
  EXPECT_TRUE(w->connected_node_record().isEmpty());
}

// When the engine runs while the window is disconnected, the window takes the session over with
// the node chosen in the row. It reads the desktop proxy to decide what to claim but does not
// change it.
TEST_F(StatusTest, RunningBackendIsAdoptedWhileDisconnected) {
  auto w = make_window();
  w->set_nodes(QJsonArray{QJsonObject{{"id", "n1"}, {"name", "Tokyo"}, {"region", "jp"}}});
  proxy_->server = desk::PROXY_SERVER;
  backend_->set_status(running_status());
  poll(*w);
  EXPECT_EQ(w->state(), VpnState::CONNECTED);
  EXPECT_EQ(w->connected_node_record().value("name").toString(), "Tokyo");
  EXPECT_EQ(ui(*w).status_label->text(), "已连接");
  EXPECT_EQ(proxy_->server, desk::PROXY_SERVER) << "adopting switches nothing";

  // Adopted while the desktop's proxy points elsewhere: connected, but not claiming acceleration.
  auto w2 = make_window();
  // The proxy must point elsewhere before the poll, because adoption judges the capture of traffic
  // when the status is applied. The backend still reports the running session scripted above.
  proxy_->server = "corp-proxy:3128";
  poll(*w2);
  EXPECT_EQ(w2->state(), VpnState::CONNECTED);
  EXPECT_EQ(ui(*w2).status_label->text(), "已连接 · 未接管流量");
  EXPECT_TRUE(ui(*w2).detail->toPlainText().contains("127.0.0.1:2080"));
  EXPECT_EQ(proxy_->server, "corp-proxy:3128");
}

// In local test mode a session found running may carry older rules, so the window stays
// disconnected instead of taking it over.
TEST_F(StatusTest, RunningBackendInLocalTestModeIsRestartedNotAdopted) {
  env_.set("ZDESK_LOCAL_CFG", "/tmp/local.json");
  // Settings are read from the environment here, so the reload has to come after env_.set and
  // before the window is built.
  desk::reload_settings();
  auto w = make_window();
  backend_->set_status(running_status());
  poll(*w);
  // The second poll sees the same old session; the count of one below shows that the notice is not
  // repeated on each poll.
  poll(*w);
  EXPECT_EQ(w->state(), VpnState::DISCONNECTED);
  EXPECT_FALSE(w->is_running());
  EXPECT_EQ(log_count("[TEST] 检测到旧会话，重新下发当前游戏规则"), 1);
}

// A failed poll alone does not end the session: the client first checks the engine, and it is the
// failure of that check that disconnects the window.
TEST_F(StatusTest, UnreachableBackendDropsAConnectedWindow) {
  auto w = make_window();
  w->set_vpn_state(VpnState::CONNECTED, true);
  w->set_running(true);
  // Each status request now gets HTTP 500, so the engine check fails in the same way as the poll.
  backend_->set_override("/api/status", [](const testing_http::Request&) { return uitest::json_reply({}, 500); });
  // The engine check runs beside the UI thread: the window stays as it is until the answer arrives, and a
  // second failed poll meanwhile starts no second check.
  const int asked = backend_->stub().count("/api/status");
  // An empty object stands for a poll without a usable answer. apply() sends nothing itself, so a
  // request seen later comes from the check that it triggers.
  apply(*w, QJsonObject{});
  apply(*w, QJsonObject{});
  EXPECT_EQ(w->state(), VpnState::CONNECTED);
  ASSERT_TRUE(wait_until([&] { return w->state() == VpnState::DISCONNECTED; }));
  EXPECT_EQ(backend_->stub().count("/api/status"), asked + 1);

  w->set_vpn_state(VpnState::CONNECTED, true);
  w->set_running(true);
  poll(*w);
  // poll() returns when the poll is answered, but the engine check that follows has its own
  // request, so the disconnect needs a separate wait.
  EXPECT_TRUE(wait_until([&] { return w->state() == VpnState::DISCONNECTED; }));
  EXPECT_EQ(ui(*w).up_label->text(), "↑  0 B/s");
}

// The order matters to the user: if the window showed disconnected first, programs would for a
// moment still be sent to a proxy that no longer answers.
TEST_F(StatusTest, BackendDeathRestoresTheUsersProxyBeforeDisconnected) {
  auto w = make_window();
  proxy_->server = "corp-proxy:3128";
  ASSERT_TRUE(desk::set_system_proxy(true));  // as a connect does
  w->set_vpn_state(VpnState::CONNECTED, true);
  w->set_running(true);
  std::vector<std::pair<bool, VpnState>> switches;
  // Hooked in after the switch-on above, so that one is not recorded. Each entry pairs the
  // direction of a switch with the window state at that moment.
  proxy_->on_switch = [&](bool on) { switches.emplace_back(on, w->state()); };
  backend_->set_override("/api/status", [](const testing_http::Request&) { return uitest::json_reply({}, 500); });
  poll(*w);
  ASSERT_TRUE(wait_until([&] { return w->state() == VpnState::DISCONNECTED; }));
  // Exactly one switch: the proxy is put back once, not again when the state changes.
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_FALSE(switches[0].first);
  EXPECT_EQ(switches[0].second, VpnState::CONNECTED) << "the proxy goes back before DISCONNECTED shows";
  EXPECT_EQ(proxy_->server, "corp-proxy:3128");
  EXPECT_FALSE(w->is_running());
  EXPECT_EQ(ui(*w).detail->toPlainText(), "后端已停止响应，系统代理已恢复");
}

// Without a subscription, a failed status leads to unauthorized rather than disconnected, so the
// user sees that signing in comes first.
TEST_F(StatusTest, NoSubscriptionMeansUnauthorized) {
  auto w = make_window();
  w->subscription_type.reset();
  apply(*w, QJsonObject{});
  EXPECT_EQ(w->state(), VpnState::UNAUTHORIZED);
}

// Status answers repeat every poll, so each notice must appear when its content changes and stay
// silent while it is the same.
TEST_F(StatusTest, NoticesForPortsGamesAndChannel) {
  backend_->set_status(running_status());
  auto w = make_window();
  w->set_vpn_state(VpnState::CONNECTED, true);
  w->set_running(true);
  // The counts 1, 2, 2, 3 give three notices: the repeated 2 adds nothing. The detail box keeps
  // the earlier lines and appends the new one.
  for (int n : {1, 2, 2, 3}) {
    QJsonObject s = running_status();
    s["ports_reported"] = n;
    apply(*w, s);
  }
  EXPECT_EQ(log_count("[LEARN] 已自动上报"), 3);
  EXPECT_EQ(ui(*w).detail->toPlainText(),
            "已自动上报 1 个游戏端口，审核通过后自动生效\n已自动上报 2 个游戏端口，审核通过后自动生效\n"
            "已自动上报 3 个游戏端口，审核通过后自动生效");

  QJsonObject games = running_status();
  // Four names in mixed order and case: they are lowercased, stripped of ".exe", sorted and cut to
  // three, giving a, b and c; d is left out.
  games["games_running"] = QJsonArray{"d.exe", "C.EXE", "b.exe", "a.exe"};
  apply(*w, games);
  EXPECT_EQ(log_count("[GAME] 已检测到 a、b、c 运行，游戏流量走加速隧道"), 1);
  apply(*w, games);
  EXPECT_EQ(log_count("[GAME] "), 1);
  EXPECT_FALSE(titles.contains("Zintrail · 加速中"));  // chatter is only logged

  // The same degraded status twice gives one log line and one notification, so a channel that
  // stays down does not alert the user again with each poll.
  QJsonObject direct = running_status("direct");
  direct["wg_error"] = "握手超时";
  apply(*w, direct);
  apply(*w, direct);
  EXPECT_EQ(log_count("[CHAN] 警告: WireGuard 不可用(握手超时), 已降级直连"), 1);
  EXPECT_EQ(titles.count("Zintrail · 通道异常"), 1);
  // A new session warns again about a degraded channel. This time the answer carries no reason,
  // and the text falls back to "未注册".
  w->set_vpn_state(VpnState::DISCONNECTED, true);
  w->set_vpn_state(VpnState::CONNECTED, true);
  direct["wg_error"] = "";
  apply(*w, direct);
  EXPECT_EQ(log_count("[CHAN] 警告: WireGuard 不可用(未注册), 已降级直连"), 1);
}

// The window follows the mode the backend reports, but a platform without TUN support keeps split
// even when told "full".
TEST_F(StatusTest, BackendModeIsFollowedThroughTheClamp) {
  auto w = make_window();
  QJsonObject full = running_status();
  full["mode"] = "full";
  apply(*w, full);
  EXPECT_EQ(w->selected_mode(), desk::TUN_SUPPORTED ? "full" : "split");
  // An idle backend reports no mode; the hint stays on the mode chosen before instead of being
  // cleared.
  QJsonObject idle{{"success", true}, {"corvex", false}, {"mode", ""}};
  apply(*w, idle);
  EXPECT_EQ(ui(*w).mode_hint->text(),
            desk::TUN_SUPPORTED ? "全局模式: 游戏走隧道加速，其余直连" : "分流模式 · 游戏走隧道加速，普通流量保持直连");
}

QPushButton* node_button(Zintrail& w, int i) { return ui(w).node_buttons().at(i); }

// Follows one window from an empty row through selection, connection and adoption to a measured
// delay; later checks rely on the node chosen earlier.
TEST_F(StatusTest, NodeRowButtonsMarksAndHighlight) {
  backend_->set_status(running_status());  // the engine check after each applied status agrees
  auto w = make_window();
  w->set_nodes(QJsonArray());
  auto* empty = w->findChild<QLabel*>("noNodes");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->text(), "暂无节点数据");

  // JSON numbers are doubles, hence the cast. The first node was checked 300 s ago and still shows
  // its offline mark.
  const double now = static_cast<double>(QDateTime::currentSecsSinceEpoch());
  w->set_nodes(QJsonArray{
      QJsonObject{{"id", "n1"}, {"name", "Tokyo"}, {"region", "JP"}, {"status", "offline"}, {"last_check", now - 300}},
      QJsonObject{{"id", "n2"}, {"name", "Rio"}, {"region", "br"}, {"status", "online"}, {"last_check", now}},
      "not a node",
  });
  // The plain string in the list is skipped, so three entries give two buttons and the button
  // index still matches the valid nodes.
  ASSERT_EQ(ui(*w).node_buttons().size(), 2);
  EXPECT_EQ(w->findChild<QPushButton*>("node:n2"), node_button(*w, 1));
  // "JP" becomes a flag from two regional indicator symbols and a Chinese region name, with the
  // offline mark between them. "br" gets no such mapping here and shows a cloud with the raw code;
  // online adds no mark.
  EXPECT_EQ(node_button(*w, 0)->text(), QString::fromUtf8("\U0001F1EF\U0001F1F5\n离线\n日本"));
  EXPECT_EQ(node_button(*w, 1)->text(), "☁\nbr");
  EXPECT_EQ(node_button(*w, 0)->size(), QSize(88, 76));
  // With nothing clicked yet, the first node is the selected one, so a connect has a node to use.
  EXPECT_EQ(ui(*w).node_list->selected_node_id(), "n1");
  EXPECT_EQ(w->node_record().value("name").toString(), "Tokyo");
  node_button(*w, 1)->click();
  EXPECT_EQ(w->node_record().value("region").toString(), "br");
  EXPECT_EQ(node_button(*w, 0)->styleSheet(), kNodeStyleNormal);

  // Connected with no connected-node record: every node with a region or name is highlighted.
  w->set_running(true);
  w->set_vpn_state(VpnState::CONNECTED, true);
  EXPECT_EQ(node_button(*w, 0)->styleSheet(), kNodeStyleConnected);
  EXPECT_EQ(node_button(*w, 1)->styleSheet(), kNodeStyleConnected);
  // A connected node without a measured delay keeps its service mark: the session adopted with Tokyo chosen.
  node_button(*w, 0)->click();
  // Going back to disconnected lets the next running status be adopted as a new session, which
  // records the chosen node, Tokyo, so that just its button is highlighted.
  w->set_vpn_state(VpnState::DISCONNECTED, true);
  apply(*w, running_status());
  ASSERT_EQ(w->connected_node_record().value("name").toString(), "Tokyo");
  EXPECT_EQ(node_button(*w, 0)->styleSheet(), kNodeStyleConnected);
  EXPECT_EQ(node_button(*w, 1)->styleSheet(), kNodeStyleNormal);
  EXPECT_TRUE(node_button(*w, 0)->text().contains("离线"));
  QJsonObject measured = running_status();
  // A measured delay shows that the connected node works, so the service's offline mark disappears
  // from its button.
  measured["delay_ms"] = 42;
  apply(*w, measured);
  EXPECT_EQ(node_button(*w, 0)->text(), QString::fromUtf8("\U0001F1EF\U0001F1F5\n日本"));
}

// An empty node list normally shows the "noNodes" label; in local test mode the row is hidden and
// even that label is not created.
TEST_F(StatusTest, LocalTestModeHidesTheNodeRow) {
  env_.set("ZDESK_LOCAL_CFG", "/tmp/local.json");
  desk::reload_settings();
  auto w = make_window();
  w->set_nodes(QJsonArray());
  EXPECT_FALSE(ui(*w).node_list->isVisibleTo(w.get()));
  EXPECT_TRUE(ui(*w).node_buttons().isEmpty());
  EXPECT_EQ(w->findChild<QLabel*>("noNodes"), nullptr);
}

// The mode is picked from the answer to the constructor's own status request, so the elevated
// status must be scripted before make_window().
TEST_F(StatusTest, ElevatedBackendOnThisPlatform) {
  QJsonObject s = running_status();
  s["admin"] = true;
  backend_->set_status(s);
  auto w = make_window();
  // Elevation selects full mode just where the platform supports TUN; elsewhere the window stays
  // in split, says why in the hint and logs it once.
  if (desk::TUN_SUPPORTED) {
    EXPECT_EQ(w->selected_mode(), "full");
    EXPECT_EQ(ui(*w).mode_hint->text(), "全局模式: 游戏走隧道加速，其余直连");
  } else {
    EXPECT_EQ(w->selected_mode(), "split");
    EXPECT_EQ(ui(*w).mode_hint->text(), "分流模式（本平台需 root 权限建 TUN，暂不可用）");
    EXPECT_EQ(log_count("后端已提权, 但本平台不支持 TUN -> 保持分流模式"), 1);
  }
}

// A Linux backend that may change routes reports "full_mode": the client offers full mode for the user
// to choose and shows a running full-mode session as one; it does not switch to it by itself.
TEST_F(StatusTest, BackendThatMayChangeRoutesOffersFullMode) {
  // Where TUN is supported, elevation already decides the mode, so offering full mode as a choice
  // cannot be told apart from that default.
  if (desk::TUN_SUPPORTED) GTEST_SKIP() << "full mode is the elevated default here";
  QJsonObject s = running_status();
  s["full_mode"] = true;
  backend_->set_status(s);
  auto w = make_window();
  EXPECT_TRUE(w->tun_supported());
  EXPECT_TRUE(ui(*w).mode_combo->isVisibleTo(w.get()));
  EXPECT_EQ(w->selected_mode(), "split") << "not switched on by itself";
  w->select_mode("full");
  EXPECT_EQ(w->selected_mode(), "full");
  s["full_mode"] = false;
  backend_->set_status(s);
  // A second window is needed because the offer is taken from the status read during construction.
  // Here full mode is not offered, so select_mode("full") has no effect.
  auto plain = make_window();
  EXPECT_FALSE(ui(*plain).mode_combo->isVisibleTo(plain.get()));
  plain->select_mode("full");
  EXPECT_EQ(plain->selected_mode(), "split") << "split mode stays as it is otherwise";
}

}  // namespace
}  // namespace zdesk
