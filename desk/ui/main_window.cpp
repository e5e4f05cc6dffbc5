// Construction and layout of the main window, its mode selection and its node records.
#include "main_window.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>

#include "app_icon.h"
#include "i18n.h"
#include "latency_graph.h"
#include "log.h"
#include "node_list.h"
#include "node_text.h"
#include "session_look.h"
#include "settings.h"
#include "status_answer.h"
#include "status_poller.h"
#include "toggle_button.h"
#include "ui_dispatch.h"

namespace zdesk {

namespace {

const char* const kWindowStyle =
    "QWidget{background:#0b0e14;color:#e8edf5;font-family:'Microsoft YaHei UI','Segoe UI';font-size:13px;}"
    "QPushButton{border:none;border-radius:7px;padding:8px;}"
    "QComboBox,QTextEdit,QLineEdit{background:#151a22;border:1px solid #252d39;border-radius:7px;padding:7px;}";
const char* const kFigureStyle =
    "QLabel{background:#1b202a;color:#d5dce8;border:1px solid #29313e;border-radius:8px;padding:10px 4px;}";
const char* const kDetailStyle =
    "QTextEdit{background:transparent;color:#8491a3;border:none;outline:none;padding:4px 0;font-family:Consolas;}";
const char* const kRepairStyle =
    "QPushButton{background:transparent;color:#8491a3;border:1px solid #303b4b;border-radius:8px;}"
    "QPushButton:hover{background:#202733;color:#e8edf5;}";

QString edition_word() { return desk::is_test_edition() ? Zt::tr("测试版") : Zt::tr("正式版"); }

// The label is created without a parent; the layout it is added to must give it one, or nobody
// deletes it.
QLabel* centred_label(const QString& text, const QString& style) {
  auto* l = new QLabel(text);
  l->setAlignment(Qt::AlignCenter);
  l->setStyleSheet(style);
  return l;
}

}  // namespace

// Seconds on a clock that starts at about 1.0 with the first call and ignores changes of the
// system time. The values are good for ages and intervals within this process, not as dates.
double monotonic_s() {
  static QElapsedTimer t = [] {
    QElapsedTimer e;
    e.start();
    return e;
  }();
  return static_cast<double>(t.nsecsElapsed()) / 1e9 + 1.0;  // never 0, which marks "no time"
}

Zintrail::Zintrail(QWidget* parent, Startup startup) : QMainWindow(parent) {
  ui_dispatch_install();
  tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  _wire_controller();
  _build_ui();
  if (startup == Startup::now) apply_privilege_mode(desk::api_get("/api/status", 2));
  _build_tray();
  set_vpn_state(VpnState::DISCONNECTED);
}

Zintrail::~Zintrail() = default;

void Zintrail::_build_ui() {
  setWindowTitle(QStringLiteral("%1 %2 %3").arg(desk::APP_NAME, edition_word(), desk::APP_VERSION));
  setWindowIcon(create_app_icon());
  setStyleSheet(kWindowStyle);
  auto* content = new QWidget();
  content->setObjectName("windowContent");
  auto* root = new QVBoxLayout(content);
  root->setContentsMargins(18, 16, 18, 16);
  root->setSpacing(0);
  _build_header(root);
  _build_figures(root);
  _build_bottom(root);
  // On a screen whose free height is below the layout's minimum (a small laptop at 150 %) the window stays on
  // the screen and its content scrolls instead of running off the bottom edge.
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("windowScroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(content);
  setCentralWidget(scroll);

  _poller = new StatusPoller(_controller->flags(), this);
  _poller->set_hold([this] { return _controller->busy() || _starting; });
  connect(_poller, &StatusPoller::status_done, this, &Zintrail::_apply_status);
  if (desk::settings().LOCAL_TEST_MODE) _node_list->hide();
  _fit_to_screen();
}

WindowHeights fit_window_height(int available_height) {
  constexpr int kHeight = 760, kMinHeight = 560, kFloor = 240;
  constexpr int kFrame = 40;  // a typical title bar, which the window's own height does not include
  const int free = std::max(kFloor, available_height - kFrame);
  const int minimum = std::min(kMinHeight, free);
  return {minimum, std::clamp(free, minimum, kHeight)};
}

void Zintrail::_fit_to_screen() {
  constexpr int kWidth = 430;
  WindowHeights h{560, 760};
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    h = fit_window_height(screen->availableGeometry().height());
  setMinimumSize(kWidth, h.minimum);
  resize(kWidth, h.height);
}

void Zintrail::begin_startup() {
  _starting = true;
  _apply_state_ui();
  _set_detail(Zt::tr("正在检查后端、系统代理和登录状态..."));
}

void Zintrail::end_startup() {
  // A call without a start-up in progress must not clear the detail text, which may hold a message
  // by then.
  if (!_starting) return;
  _starting = false;
  _set_detail(QString());
  _apply_state_ui();
}

void Zintrail::_build_header(QVBoxLayout* root) {
  auto* header = new QHBoxLayout();
  _sub_label = new QLabel(Zt::tr("订阅: 未认证"));
  _sub_label->setObjectName("subLabel");
  _sub_label->setStyleSheet("color:#7f8b9d;font-size:11px;font-weight:bold;");
  _online_badge = new QLabel(Zt::tr("●  离线"));
  _online_badge->setObjectName("onlineBadge");
  QFont badge_font("Segoe UI", 10);
  badge_font.setBold(true);
  _online_badge->setFont(badge_font);
  header->addWidget(_sub_label);
  header->addStretch();
  header->addWidget(_online_badge);
  root->addLayout(header);
  root->addSpacing(18);

  _node_list = new NodeList();
  connect(_node_list, &NodeList::node_selected, this, &Zintrail::_on_node_selected);
  root->addWidget(_node_list);
  root->addSpacing(10);
}

void Zintrail::_build_figures(QVBoxLayout* root) {
  auto* figures = new QHBoxLayout();
  figures->setSpacing(8);
  _up_label = centred_label(QStringLiteral("↑  0 B/s"), kFigureStyle);
  _down_label = centred_label(QStringLiteral("↓  0 B/s"), kFigureStyle);
  _delay_label = centred_label(Zt::tr("延迟  --"), kFigureStyle);
  _up_label->setObjectName("upLabel");
  _down_label->setObjectName("downLabel");
  _delay_label->setObjectName("delayLabel");
  figures->addWidget(_up_label);
  figures->addWidget(_down_label);
  figures->addWidget(_delay_label);
  root->addLayout(figures);
  root->addSpacing(6);
  auto* latency = new QHBoxLayout();
  latency->setSpacing(8);
  _latency_graph = new LatencyGraph();
  _latency_stats = new QLabel(latency_stats_text({}));
  _latency_stats->setObjectName("latencyStats");
  _latency_stats->setStyleSheet("color:#8491a3;font-size:11px;");
  latency->addWidget(_latency_graph, 1);
  latency->addWidget(_latency_stats);
  root->addLayout(latency);
  root->addSpacing(10);

  _status_label = centred_label(Zt::tr("未连接"), "color:#aab4c5;font-size:13px;");
  _status_label->setObjectName("statusLabel");
  root->addWidget(_status_label);
  _health_label = centred_label(Zt::tr("隧道  --"), "color:#8491a3;font-size:11px;");
  _health_label->setObjectName("healthLabel");
  _health_label->setWordWrap(true);
  root->addWidget(_health_label);
  _games_label = centred_label(QString(), "color:#aab4c5;font-size:11px;");
  _games_label->setObjectName("gamesLabel");
  _games_label->setWordWrap(true);
  root->addWidget(_games_label);
  root->addSpacing(10);

  _main_button = new ToggleButton(Zt::tr("开启游戏加速"), Zt::tr("开启"));
  _main_button->setObjectName("mainButton");
  _main_button->setFixedSize(394, 62);
  connect(_main_button, &QPushButton::clicked, this, &Zintrail::toggle_connection);
  root->addWidget(_main_button, 0, Qt::AlignHCenter);
}

void Zintrail::_build_bottom(QVBoxLayout* root) {
  _detail = new QTextEdit();
  _detail->setObjectName("detail");
  _detail->setReadOnly(true);
  _detail->setMinimumHeight(64);
  _detail->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  _detail->setFrameShape(QFrame::NoFrame);
  _detail->setStyleSheet(kDetailStyle);
  root->addWidget(_detail);

  auto* repair_row = new QHBoxLayout();
  _repair_button = new QPushButton(Zt::tr("重置连接"));
  _repair_button->setObjectName("repairButton");
  _repair_button->setStyleSheet(kRepairStyle);
  _repair_button->setVisible(false);
  connect(_repair_button, &QPushButton::clicked, _controller, [this] {
    _repair_button->setEnabled(false);
    _controller->repair();
  });
  repair_row->addStretch();
  repair_row->addWidget(_repair_button);
  repair_row->addStretch();
  root->addLayout(repair_row);
  root->addSpacing(10);

  const QString hint = desk::TUN_SUPPORTED ? Zt::tr("分流模式 · 游戏走隧道加速，普通流量保持直连")
                                           : Zt::tr("分流模式（本平台需 root 权限建 TUN，暂不可用）");
  // Hidden unless the user may choose (a Linux backend that may change routes); in the layout so that,
  // once shown, it sits above the mode hint instead of over the header.
  _mode_combo = new QComboBox();
  _mode_combo->setObjectName("modeCombo");
  _mode_combo->addItem(Zt::tr("分流模式（游戏走隧道）"), "split");
  _mode_combo->addItem(Zt::tr("全局模式（游戏加速，其余直连）"), "full");
  _mode_combo->setCurrentIndex(0);
  _mode_combo->hide();
  root->addWidget(_mode_combo);
  root->addSpacing(6);
  _mode_hint = centred_label(hint, "color:#657285;font-size:11px;");
  _mode_hint->setObjectName("modeHint");
  root->addWidget(_mode_hint);
  connect(_mode_combo, &QComboBox::currentIndexChanged, this,
          [this] { _mode_hint->setText(mode_hint_text(selected_mode())); });
  const bool test = desk::is_test_edition();
  _version_label = centred_label(QStringLiteral("%1 v%2").arg(edition_word(), desk::APP_VERSION),
                                 QStringLiteral("font-size:10px;color:%1;").arg(test ? "#c47a20" : "#8a94a6"));
  _version_label->setObjectName("versionLabel");
  root->addWidget(_version_label);
}

void Zintrail::_set_detail(const QString& text) { _detail->setPlainText(text); }

void Zintrail::_append_detail(const QString& line) {
  const QString cur = _detail->toPlainText();
  _detail->setPlainText(cur.isEmpty() ? line : cur + "\n" + line);
}

void Zintrail::select_mode(const QString& mode) {
  const int idx = _mode_combo->findData(clamp_mode(mode, tun_supported()));
  if (idx >= 0) _mode_combo->setCurrentIndex(idx);
}

QString Zintrail::selected_mode() const { return _mode_combo->currentData().toString(); }

void Zintrail::set_nodes(const QJsonArray& nodes) { _node_list->set_nodes(nodes); }

void Zintrail::_on_node_selected(const QJsonObject& record) {
  _controller->select_node(record);
  _refresh_node_highlight();
}

bool Zintrail::_is_connected_node(const QJsonObject& node) const {
  if (state() != VpnState::CONNECTED || !is_running()) return false;
  return matches_connected_node(node, _controller->connected_node_record());
}

void Zintrail::_refresh_node_highlight() {
  _node_list->refresh_highlight([this](const QJsonObject& node) { return _is_connected_node(node); },
                                _delay_ms.has_value());
}

void Zintrail::apply_privilege_mode(const QJsonObject& answer) {
  const bool answered = answer.value("success").toBool();
  _backend_full_mode = answered && answer.value("full_mode").toBool();
  if (_backend_full_mode && !desk::TUN_SUPPORTED) {
    // A Linux backend that may change routes: full mode takes every program's traffic, so it is offered
    // for the user to choose rather than switched on by itself.
    _mode_combo->show();
    desk::log_msg(QStringLiteral("后端可修改路由, 全局模式可选"));
  }
  const bool admin = answered ? answer.value("admin").toVariant().toBool() : desk::is_admin();
  if (admin) {
    if (clamp_mode("full", tun_supported()) == "full") {
      select_mode("full");
      _mode_hint->setText(mode_hint_text("full"));
      desk::log_msg(QStringLiteral("后端已提权, 默认全局模式"));
    } else {
      desk::log_msg(QStringLiteral("后端已提权, 但本平台不支持 TUN -> 保持分流模式"));
    }
    return;
  }
  select_mode("split");
  _mode_hint->setText(mode_hint_text("split"));
}

void Zintrail::set_games_cache(double ts, const QJsonArray& games) {
  auto record = std::make_shared<const GamesCache>(GamesCache{ts, games});
  std::lock_guard lock(_controller->flags()->games_mutex);
  _controller->flags()->games = std::move(record);
}

std::optional<QJsonArray> fresh_games(SharedFlags& flags) {
  std::shared_ptr<const GamesCache> rec;
  {
    // The lock covers just the copy of the pointer. The record itself is const, so it can be read
    // afterwards without the lock, even if a newer one replaces it meanwhile.
    std::lock_guard lock(flags.games_mutex);
    rec = flags.games;
  }
  // An empty list counts as no cache, so a scan that found nothing is not reused. A record whose
  // age equals the TTL has already expired.
  if (!rec || rec->games.isEmpty() || monotonic_s() - rec->ts >= desk::GAMES_CACHE_TTL) return std::nullopt;
  return rec->games;
}

}  // namespace zdesk
