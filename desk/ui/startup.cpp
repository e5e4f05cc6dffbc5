#include "startup.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include "bridge.h"
#include "files.h"
#include "http.h"
#include "i18n.h"
#include "instance_channel.h"
#include "log.h"
#include "main_window.h"
#include "service.h"
#include "settings.h"
#include "status_answer.h"
#include "sysproxy.h"
#include "token_dialog.h"
#include "ui_dispatch.h"

namespace zdesk {

bool wants_reauth(const QStringList& args, bool local_test_mode) {
  if (local_test_mode) return false;
  return args.contains("--reauth") || qgetenv("ZDESK_REAUTH") == "1";
}

namespace {

// A saved token: verified with cache and retries; a rejection clears it, other failures keep it as "已保存".
void verify_saved(SignIn& s) {
  const auto record = desk::load_auth();
  if (!record) return;
  s.token = record->token;
  desk::log_register_secret(s.token);
  const QJsonObject result = desk::verify_token_retry(s.token);
  if (result.value("ok").toBool()) {
    s.subscription = desk::subscription_from_user(result.value("user").toObject());
    return;
  }
  const int code = result.value("code").toInt();
  if (code == 401 || code == 403) {
    desk::clear_auth();
    s.token.clear();
    return;
  }
  QString err = result.value("error").toString();
  if (err.isEmpty()) err = QStringLiteral("网络异常");
  desk::log_msg(QStringLiteral("校验 token 暂时失败(%1), 先用已保存的 token 连接").arg(err));
  s.subscription = Zt::tr("已保存");
}

}  // namespace

SignIn verify_saved_sign_in(bool local_test_mode) {
  SignIn s;
  if (local_test_mode) {
    s.subscription = QStringLiteral("test");
    desk::log_msg(QStringLiteral("测试版: %1 进程名模式, 跳过 Token/Worker").arg(desk::settings().TEST_GAME_LABEL));
    return s;
  }
  verify_saved(s);
  return s;
}

void ask_for_token(SignIn& s) {
  SubscriptionDialog dialog;
  if (dialog.exec() != QDialog::Accepted || !dialog.subscription_type) {
    s.proceed = false;
    return;
  }
  s.subscription = dialog.subscription_type;
  const auto record = desk::load_auth();
  s.token = record ? record->token : QString();
  if (!s.token.isEmpty()) desk::log_register_secret(s.token);
}

SignIn sign_in(bool local_test_mode) {
  SignIn s = verify_saved_sign_in(local_test_mode);
  if (local_test_mode || (s.subscription && !s.subscription->isEmpty())) return s;
  ask_for_token(s);
  return s;
}

namespace {

bool has_plan(const SignIn& s) { return s.subscription && !s.subscription->isEmpty(); }

// What the start-up checks found, gathered off the UI thread.
struct StartupChecks {
  SignIn signin;
  QJsonObject status;  // the backend's status answer for the default mode
  QJsonArray nodes;
};

// Everything that may wait (backend probe and start, stale proxy, token verification, node list, status call),
// in the order the start-up needs it. No widget is touched here.
StartupChecks run_checks(bool local_test, bool reauth) {
  StartupChecks c;
  if (reauth) desk::clear_auth();
  desk::_ensure_backend();
  desk::cleanup_stale_system_proxy();
  c.status = desk::api_get("/api/status", 2);
  c.signin = verify_saved_sign_in(local_test);
  if (!local_test && has_plan(c.signin)) c.nodes = desk::fetch_nodes(c.signin.token);
  return c;
}

void fill_nodes_and_games(Zintrail& w, bool local_test, const QJsonArray& nodes) {
  if (local_test) {
    w.set_games_cache(monotonic_s(), desk::settings().TEST_GAME_GAMES);
    w.set_nodes(QJsonArray());
    return;
  }
  w.set_games_cache(0, QJsonArray());
  w.set_nodes(nodes);
}

void schedule_connect(Zintrail& w, bool local_test) {
  if (local_test) {
    w.select_mode(desk::TUN_SUPPORTED ? "full" : "split");
  } else {
    if (w.saved_token.isEmpty() || !w.subscription_type || w.subscription_type->isEmpty()) return;
    if (const auto mode = desk::load_mode()) w.select_mode(clamp_mode(*mode, w.tun_supported()));
    w.start_prefetch();
  }
  QTimer::singleShot(2500, &w, &Zintrail::autoconnect_if_idle);
}

// The checks' answers applied on the UI thread; the token dialog, when needed, opens over the shown window.
void finish_startup(Zintrail& w, bool local_test, StartupChecks c) {
  w.apply_privilege_mode(c.status);
  SignIn s = std::move(c.signin);
  if (!local_test && !has_plan(s)) {
    ask_for_token(s);
    if (!s.proceed) {
      // Closed without a token: end as before a window existed; the backend keeps running.
      w.exit_app();
      return;
    }
    QPointer<Zintrail> self(&w);
    const QString token = s.token;
    run_detached("节点列表", [self, token] {
      const QJsonArray nodes = desk::fetch_nodes(token);
      ui_post_to(self, [nodes](Zintrail* win) { win->set_nodes(nodes); });
    });
  }
  w.subscription_type = s.subscription;
  w.saved_token = s.token;
  fill_nodes_and_games(w, local_test, c.nodes);
  w.end_startup();
  w.update_subscription_ui();
  if (!local_test) {
    QTimer::singleShot(desk::UPDATE_CHECK_DELAY_MS, &w, [&w] { w.start_update_check(false); });
  }
  schedule_connect(w, local_test);
}

// A second launch: the running client raises its window; the warning only when it cannot be reached.
int hand_over_to_running_client() {
  if (InstanceChannel::ask_running_client_to_raise()) return 0;
  QMessageBox::warning(nullptr, desk::APP_NAME, Zt::tr("Zintrail 已在运行，请使用现有窗口。"));
  return 0;
}

}  // namespace

int run_client(int argc, char** argv) {
  desk::use_direct_connections();
  QApplication app(argc, argv);
  install_language(chosen_language());
  // Docks and window lists match the window to packaging/zintrail-desk.desktop.
  QGuiApplication::setDesktopFileName(QStringLiteral("zintrail-desk"));
  if (!desk::_claim_client_instance()) return hand_over_to_running_client();
  QApplication::setQuitOnLastWindowClosed(false);
  ui_dispatch_install();
  const bool local_test = desk::settings().LOCAL_TEST_MODE;
  const bool reauth = wants_reauth(QApplication::arguments(), local_test);

  // The window shows at once in its starting look; the checks that may wait run beside it.
  Zintrail window(nullptr, Zintrail::Startup::deferred);
  InstanceChannel channel;
  channel.set_raise([&window] {
    desk::log_msg(QStringLiteral("再次启动: 显示已运行的窗口"));
    QWidget* modal = QApplication::activeModalWidget();
    raise_window(modal ? modal : &window);
  });
  channel.listen();
  QApplication::setWindowIcon(window.windowIcon());
  window.begin_startup();
  window.show();
  QPointer<Zintrail> self(&window);
  run_detached("启动检查", [self, local_test, reauth] {
    StartupChecks checks = run_checks(local_test, reauth);
    ui_post_to(self, [local_test, checks = std::move(checks)](Zintrail* w) mutable {
      finish_startup(*w, local_test, std::move(checks));
    });
  });
  return QApplication::exec();
}

void Zintrail::start_prefetch() {
  auto flags = _controller->flags();
  const QString token = saved_token;
  run_detached("启动预取游戏名单", [flags, token] {
    try {
      const QJsonArray games = desk::fetch_games(token);
      if (games.isEmpty()) return;
      auto record = std::make_shared<const GamesCache>(GamesCache{monotonic_s(), games});
      std::lock_guard lock(flags->games_mutex);
      flags->games = std::move(record);
    } catch (const std::exception& e) {
      desk::log_msg(QStringLiteral("启动预取游戏名单异常: %1").arg(QString::fromUtf8(e.what())));
    }
  });
}

}  // namespace zdesk
