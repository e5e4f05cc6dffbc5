#include "startup.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "bridge.h"
#include "files.h"
#include "http.h"
#include "log.h"
#include "main_window.h"
#include "service.h"
#include "settings.h"
#include "sysproxy.h"
#include "token_dialog.h"
#include "ui_dispatch.h"
#include "ui_text.h"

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
  s.subscription = QStringLiteral("已保存");
}

}  // namespace

SignIn sign_in(bool local_test_mode) {
  SignIn s;
  if (local_test_mode) {
    s.subscription = QStringLiteral("test");
    desk::log_msg(QStringLiteral("测试版: %1 进程名模式, 跳过 Token/Worker").arg(desk::settings().TEST_GAME_LABEL));
    return s;
  }
  verify_saved(s);
  if (s.subscription && !s.subscription->isEmpty()) return s;
  SubscriptionDialog dialog;
  if (dialog.exec() != QDialog::Accepted || !dialog.subscription_type) {
    s.proceed = false;
    return s;
  }
  s.subscription = dialog.subscription_type;
  const auto record = desk::load_auth();
  s.token = record ? record->token : QString();
  if (!s.token.isEmpty()) desk::log_register_secret(s.token);
  return s;
}

namespace {

void fill_nodes_and_games(Zintrail& w, bool local_test) {
  if (local_test) {
    w.set_games_cache(monotonic_s(), desk::settings().TEST_GAME_GAMES);
    w.set_nodes(QJsonArray());
    return;
  }
  w.set_games_cache(0, QJsonArray());
  w.set_nodes(desk::fetch_nodes(w.saved_token));
}

void schedule_connect(Zintrail& w, bool local_test) {
  if (local_test) {
    w.select_mode(desk::TUN_SUPPORTED ? "full" : "split");
  } else {
    if (w.saved_token.isEmpty() || !w.subscription_type || w.subscription_type->isEmpty()) return;
    if (const auto mode = desk::load_mode()) w.select_mode(clamp_mode(*mode, w.tun_supported()));
    w.start_prefetch();
  }
  QTimer::singleShot(2500, &w, &Zintrail::_autoconnect_if_idle);
}

}  // namespace

int run_client(int argc, char** argv) {
  if (!desk::_claim_client_instance()) {
    QApplication app(argc, argv);
    QMessageBox::warning(nullptr, desk::APP_NAME, QStringLiteral("Zintrail 已在运行，请使用现有窗口。"));
    return 0;
  }
  desk::use_direct_connections();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ui_dispatch_install();
  const bool local_test = desk::settings().LOCAL_TEST_MODE;
  if (wants_reauth(QApplication::arguments(), local_test)) desk::clear_auth();
  desk::_ensure_backend();
  desk::cleanup_stale_system_proxy();
  const SignIn signin = sign_in(local_test);
  if (!signin.proceed) return 0;

  Zintrail window;
  window.subscription_type = signin.subscription;
  window.saved_token = signin.token;
  QApplication::setWindowIcon(window.windowIcon());
  fill_nodes_and_games(window, local_test);
  window.update_subscription_ui();
  window.show();
  if (!local_test) {
    QTimer::singleShot(desk::UPDATE_CHECK_DELAY_MS, &window, [&window] { window._start_update_check(false); });
  }
  schedule_connect(window, local_test);
  return QApplication::exec();
}

void Zintrail::start_prefetch() {
  auto flags = flags_;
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
