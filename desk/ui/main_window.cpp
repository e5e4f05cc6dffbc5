// Construction and layout of the main window, its mode selection and its node records.
#include "main_window.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>

#include "app_icon.h"
#include "log.h"
#include "node_list.h"
#include "settings.h"
#include "status_poller.h"
#include "toggle_button.h"
#include "ui_dispatch.h"
#include "ui_text.h"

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

QString edition_word() { return desk::is_test_edition() ? QStringLiteral("测试版") : QStringLiteral("正式版"); }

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

// The order matters: the widgets must exist before the privilege mode is applied, because that
// step sets mode_combo and mode_hint, and the first state is set last, when both window and tray
// are built. With a startup value other than now the backend is not asked here, so the mode stays
// at the combo's first entry until it is applied later.
Zintrail::Zintrail(QWidget* parent, Startup startup)
    : QMainWindow(parent), sm_([](const std::string& line) { desk::log_msg(QString::fromStdString(line)); }) {
  ui_dispatch_install();
  // Held as a function so that the answer can be replaced from outside.
  tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  connect(this, &Zintrail::connect_done, this, &Zintrail::_apply_connect_done);
  connect(this, &Zintrail::disconnect_done, this, &Zintrail::_apply_disconnect_done);
  connect(this, &Zintrail::repair_done, this, &Zintrail::_apply_repair_done);
  _build_ui();
  if (startup == Startup::now) _apply_privilege_mode();
  _build_tray();
  // The machine starts in UNKNOWN, from which DISCONNECTED is the one legal step.
  set_vpn_state(VpnState::DISCONNECTED);
}

Zintrail::~Zintrail() = default;

// Builds the window from top to bottom, with header, figures and bottom part each adding to the
// same vertical layout, and creates the poller afterwards, so that its results find the widgets
// they update.
void Zintrail::_build_ui() {
  setWindowTitle(QStringLiteral("%1 %2 %3").arg(desk::APP_NAME, edition_word(), desk::APP_VERSION));
  setWindowIcon(create_app_icon());
  setStyleSheet(kWindowStyle);
  auto* central = new QWidget(this);
  auto* root = new QVBoxLayout(central);
  root->setContentsMargins(18, 16, 18, 16);
  root->setSpacing(0);
  _build_header(root);
  _build_figures(root);
  _build_bottom(root);
  setCentralWidget(central);

  poller = new StatusPoller(flags_, this);
  // Polling is held while an operation is under way or start-up has not ended, since a status
  // arriving then could disturb what the window shows.
  poller->set_hold([this] { return _busy || _starting; });
  connect(poller, &StatusPoller::status_done, this, &Zintrail::_apply_status);
  if (desk::settings().LOCAL_TEST_MODE) node_list->hide();
  _fit_to_screen();
}

// The designed 430 x 760 where the screen has room; never taller than the screen's free height. The minimum
// keeps every control whole and fits 1366 x 768 at 100 % and 1920 x 1080 at 150 % (1280 x 720 logical) with a
// panel and a title bar.
void Zintrail::_fit_to_screen() {
  constexpr int kWidth = 430, kHeight = 760, kMinHeight = 560;
  setMinimumSize(kWidth, kMinHeight);
  int height = kHeight;
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const int frame = 40;  // a typical title bar, which the window's own height does not include
    // With 728 free pixels the window gets 728 - 40 = 688; with 1040 the result of 1000 is cut to
    // the designed 760.
    height = std::clamp(screen->availableGeometry().height() - frame, kMinHeight, kHeight);
  }
  resize(kWidth, height);
}

// Sets _starting first, because the state display and the poller's hold both depend on it. Every
// call needs a later end_startup, or polling stays held.
void Zintrail::begin_startup() {
  _starting = true;
  _apply_state_ui();
  _set_detail(QStringLiteral("正在检查后端、系统代理和登录状态..."));
}

void Zintrail::end_startup() {
  // A call without a start-up in progress must not clear the detail text, which may hold a message
  // by then.
  if (!_starting) return;
  _starting = false;
  _set_detail(QString());
  _apply_state_ui();
}

// Adds the subscription line, the online badge and the node list. The texts are those of a
// signed-out, offline client, shown until the first real state arrives.
void Zintrail::_build_header(QVBoxLayout* root) {
  auto* header = new QHBoxLayout();
  sub_label = new QLabel(QStringLiteral("订阅: 未认证"));
  sub_label->setObjectName("subLabel");
  sub_label->setStyleSheet("color:#7f8b9d;font-size:11px;font-weight:bold;");
  online_badge = new QLabel(QStringLiteral("●  离线"));
  online_badge->setObjectName("onlineBadge");
  QFont badge_font("Segoe UI", 10);
  badge_font.setBold(true);
  online_badge->setFont(badge_font);
  header->addWidget(sub_label);
  header->addStretch();
  header->addWidget(online_badge);
  root->addLayout(header);
  root->addSpacing(18);

  node_list = new NodeList();
  // A click in the list comes back through _on_node_selected, which stores the record and redraws
  // the highlight.
  connect(node_list, &NodeList::node_selected, this, &Zintrail::_on_node_selected);
  root->addWidget(node_list);
  root->addSpacing(10);
}

// Adds the three traffic figures, the status line and the main button, with zero values as the
// starting point.
void Zintrail::_build_figures(QVBoxLayout* root) {
  auto* figures = new QHBoxLayout();
  figures->setSpacing(8);
  up_label = centred_label(QStringLiteral("↑  0 B/s"), kFigureStyle);
  down_label = centred_label(QStringLiteral("↓  0 B/s"), kFigureStyle);
  delay_label = centred_label(QStringLiteral("延迟  0ms"), kFigureStyle);
  up_label->setObjectName("upLabel");
  down_label->setObjectName("downLabel");
  delay_label->setObjectName("delayLabel");
  figures->addWidget(up_label);
  figures->addWidget(down_label);
  figures->addWidget(delay_label);
  root->addLayout(figures);
  root->addSpacing(14);

  status_label = centred_label(QStringLiteral("未连接"), "color:#aab4c5;font-size:13px;");
  status_label->setObjectName("statusLabel");
  root->addWidget(status_label);
  root->addSpacing(10);

  main_button = new ToggleButton(QStringLiteral("开启游戏加速"));
  main_button->setObjectName("mainButton");
  // The width is the window's 430 less the two side margins of 18, so 394. A change to the margins
  // or the window width has to be repeated here.
  main_button->setFixedSize(394, 62);
  connect(main_button, &QPushButton::clicked, this, &Zintrail::toggle_connection);
  root->addWidget(main_button, 0, Qt::AlignHCenter);
}

void Zintrail::_build_bottom(QVBoxLayout* root) {
  detail = new QTextEdit();
  detail->setObjectName("detail");
  detail->setReadOnly(true);
  detail->setMinimumHeight(64);
  // The detail text is the part that grows: spare height goes to it, and on a low screen it
  // shrinks first, down to its minimum of 64.
  detail->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  detail->setFrameShape(QFrame::NoFrame);
  detail->setStyleSheet(kDetailStyle);
  root->addWidget(detail);

  auto* repair_row = new QHBoxLayout();
  repair_button = new QPushButton(QStringLiteral("重置连接"));
  repair_button->setObjectName("repairButton");
  repair_button->setStyleSheet(kRepairStyle);
  repair_button->setVisible(false);
  connect(repair_button, &QPushButton::clicked, this, &Zintrail::_repair_network);
  // A stretch on either side keeps the button centred.
  repair_row->addStretch();
  repair_row->addWidget(repair_button);
  repair_row->addStretch();
  root->addLayout(repair_row);
  root->addSpacing(10);

  const QString hint = desk::TUN_SUPPORTED ? QStringLiteral("分流模式 · 游戏走隧道加速，普通流量保持直连")
                                           : QStringLiteral("分流模式（本平台需 root 权限建 TUN，暂不可用）");
  // Hidden unless the user may choose (a Linux backend that may change routes); in the layout so that,
  // once shown, it sits above the mode hint instead of over the header.
  mode_combo = new QComboBox();
  mode_combo->setObjectName("modeCombo");
  // The second argument is the mode's key. select_mode finds entries by it and selected_mode
  // returns it, so the visible text can change freely while the key cannot.
  mode_combo->addItem(QStringLiteral("分流模式（游戏走隧道）"), "split");
  mode_combo->addItem(QStringLiteral("全局模式（游戏加速，其余直连）"), "full");
  mode_combo->setCurrentIndex(0);
  mode_combo->hide();
  root->addWidget(mode_combo);
  root->addSpacing(6);
  mode_hint = centred_label(hint, "color:#657285;font-size:11px;");
  mode_hint->setObjectName("modeHint");
  root->addWidget(mode_hint);
  const bool test = desk::is_test_edition();
  version_label = centred_label(QStringLiteral("%1 v%2").arg(edition_word(), desk::APP_VERSION),
                                QStringLiteral("font-size:10px;color:%1;").arg(test ? "#c47a20" : "#8a94a6"));
  version_label->setObjectName("versionLabel");
  root->addWidget(version_label);
}

void Zintrail::_set_detail(const QString& text) { detail->setPlainText(text); }

// Rewrites the whole text with the new line at the end; an empty field takes the line without a
// leading break.
void Zintrail::_append_detail(const QString& line) {
  const QString cur = detail->toPlainText();
  detail->setPlainText(cur.isEmpty() ? line : cur + "\n" + line);
}

void Zintrail::select_mode(const QString& mode) {
  // The mode is clamped first, so "full" turns into "split" where TUN is not supported. An unknown
  // mode is not found, gives -1 and leaves the selection as it was.
  const int idx = mode_combo->findData(clamp_mode(mode, tun_supported()));
  if (idx >= 0) mode_combo->setCurrentIndex(idx);
}

QString Zintrail::selected_mode() const { return mode_combo->currentData().toString(); }

void Zintrail::set_nodes(const QJsonArray& nodes) { node_list->set_nodes(nodes); }

void Zintrail::_on_node_selected(const QJsonObject& record) {
  // An empty record keeps the node chosen before; the highlight is redrawn either way.
  if (!record.isEmpty()) node_info = record;
  _refresh_node_highlight();
}

bool Zintrail::_is_connected_node(const QJsonObject& node) const {
  // This check has to come first: an empty connected_node matches nearly any node, so without it
  // the list could show a connected node while nothing is connected.
  if (state() != VpnState::CONNECTED || !is_running()) return false;
  return matches_connected_node(node, connected_node);
}

// Hands the list a test to run on its nodes, and whether a delay is known at the moment, which
// counts as proof that the node works even if its reported status is old.
void Zintrail::_refresh_node_highlight() {
  node_list->refresh_highlight([this](const QJsonObject& node) { return _is_connected_node(node); },
                               _delay_ms.has_value());
}

// Asks the backend and applies the reply. The overload below takes a reply that is already at
// hand, so a caller can fetch it elsewhere.
void Zintrail::_apply_privilege_mode() { _apply_privilege_mode(desk::api_get("/api/status", 2)); }

// Chooses the starting mode from the backend's status. Without a successful reply full mode counts
// as unavailable, and the rights of this process decide instead of the backend's. An elevated side
// gets "full" if TUN is supported and otherwise keeps its current selection; without elevation the
// mode goes back to "split".
void Zintrail::_apply_privilege_mode(const QJsonObject& answer) {
  const bool answered = answer.value("success").toBool();
  _backend_full_mode = answered && answer.value("full_mode").toBool();
  if (_backend_full_mode && !desk::TUN_SUPPORTED) {
    // A Linux backend that may change routes: full mode takes every program's traffic, so it is offered
    // for the user to choose rather than switched on by itself.
    mode_combo->show();
    desk::log_msg(QStringLiteral("后端可修改路由, 全局模式可选"));
  }
  // The detour through QVariant also accepts a number such as 1; QJsonValue::toBool would read
  // that as false.
  const bool admin = answered ? answer.value("admin").toVariant().toBool() : desk::is_admin();
  if (admin) {
    // clamp_mode returns "full" unchanged only with TUN support, so this line doubles as the test
    // for it.
    if (clamp_mode("full", tun_supported()) == "full") {
      select_mode("full");
      mode_hint->setText(QStringLiteral("全局模式: 游戏走隧道加速，其余直连"));
      desk::log_msg(QStringLiteral("后端已提权, 默认全局模式"));
    } else {
      desk::log_msg(QStringLiteral("后端已提权, 但本平台不支持 TUN -> 保持分流模式"));
    }
    return;
  }
  select_mode("split");
  mode_hint->setText(QStringLiteral("分流模式 · 游戏走隧道加速，普通流量保持直连"));
}

// Builds the new record before taking the lock and then swaps only the pointer. A reader that
// holds the old record keeps it alive and unchanged. The time must come from monotonic_s, because
// fresh_games measures the age on that clock.
void Zintrail::set_games_cache(double ts, const QJsonArray& games) {
  auto record = std::make_shared<const GamesCache>(GamesCache{ts, games});
  std::lock_guard lock(flags_->games_mutex);
  flags_->games = std::move(record);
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
