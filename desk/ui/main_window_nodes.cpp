// The node row: one button per relay node with its flag, mark and region name, the connected-node highlight,
// and the default mode chosen from the backend's rights.
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "log.h"
#include "main_window.h"
#include "settings.h"
#include "ui_text.h"

namespace zdesk {

// Keeps the row of node buttons in step with the node list and picks the default mode from the
// backend's rights. Entries that are not objects are dropped first, so that nodes and node_buttons
// line up by index, which the highlight pass relies on. A rebuild with nodes ends in a selection,
// and a selection ends in a highlight refresh that reads the state, the connected node and the
// delay. In test mode the row is hidden and no buttons are built.
void Zintrail::set_nodes(const QJsonArray& list) {
  QJsonArray kept;
  for (const QJsonValue& v : list) {
    if (v.isObject()) kept.append(v);
  }
  nodes = kept;
  if (desk::settings().LOCAL_TEST_MODE) {
    node_row_widget->hide();
    return;
  }
  _build_node_buttons(nodes);
}

void Zintrail::_build_node_buttons(const QJsonArray& list) {
  while (QLayoutItem* item = node_row->takeAt(0)) {
    // takeAt hands over the layout item only, so the widget is removed separately, and by
    // deleteLater so that a button still handling an event is not destroyed under it.
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  node_buttons.clear();
  if (list.isEmpty()) {
    auto* empty = new QLabel(QStringLiteral("暂无节点数据"));
    empty->setStyleSheet("color:#657285;font-size:12px;padding:8px 2px;");
    node_row->addWidget(empty);
    node_row->addStretch();
    return;
  }
  const double now = static_cast<double>(QDateTime::currentSecsSinceEpoch());
  for (const QJsonValue& v : list) {
    const QJsonObject node = v.toObject();
    const QString id = json_text(node, "id");
    auto* button = new QPushButton(node_lines(node, node_mark(node, false, now)).join("\n"));
    button->setFixedSize(88, 76);
    button->setCursor(Qt::PointingHandCursor);
    connect(button, &QPushButton::clicked, this, [this, id] { _on_node_selected(id); });
    node_row->addWidget(button);
    node_buttons.append({id, button});
  }
  node_row->addStretch();
  bool known = false;
  // A selection that is still in the new list survives the rebuild; otherwise the first node is
  // taken. With c selected and a new list of a and b, a becomes selected.
  for (const auto& [id, button] : node_buttons) known = known || id == selected_node_id;
  _on_node_selected(known ? selected_node_id : node_buttons.first().first);
}

void Zintrail::_on_node_selected(const QString& node_id) {
  selected_node_id = node_id;
  // An id that is not in the list leaves node_info as it was; among duplicates the first wins.
  for (const QJsonValue& v : nodes) {
    const QJsonObject node = v.toObject();
    if (json_text(node, "id") != node_id) continue;
    node_info = QJsonObject{{"name", json_text(node, "name")}, {"region", json_text(node, "region")}};
    break;
  }
  _refresh_node_highlight();
}

bool Zintrail::_is_connected_node(const QJsonObject& node) const {
  if (state() != VpnState::CONNECTED || !is_running()) return false;
  return matches_connected_node(node, connected_node);
}

void Zintrail::_refresh_node_highlight() {
  const double now = static_cast<double>(QDateTime::currentSecsSinceEpoch());
  for (int i = 0; i < node_buttons.size() && i < nodes.size(); ++i) {
    const QJsonObject node = nodes.at(i).toObject();
    QPushButton* button = node_buttons[i].second;
    const bool connected = _is_connected_node(node);
    button->setText(node_lines(node, node_mark(node, connected && _delay_ms.has_value(), now)).join("\n"));
    button->setStyleSheet(connected ? kNodeStyleConnected : kNodeStyleNormal);
  }
}

void Zintrail::_apply_privilege_mode() { _apply_privilege_mode(desk::api_get("/api/status", 2)); }

void Zintrail::_apply_privilege_mode(const QJsonObject& answer) {
  const bool answered = answer.value("success").toBool();
  _backend_full_mode = answered && answer.value("full_mode").toBool();
  if (_backend_full_mode && !desk::TUN_SUPPORTED) {
    // A Linux backend that may change routes: full mode takes every program's traffic, so it is offered
    // for the user to choose rather than switched on by itself.
    mode_combo->show();
    desk::log_msg(QStringLiteral("后端可修改路由, 全局模式可选"));
  }
  // Without a successful answer the rights of this process decide instead of the backend's. The
  // detour through QVariant also accepts a number, so 1 counts as true, which toBool on the JSON
  // value would not.
  const bool admin = answered ? answer.value("admin").toVariant().toBool() : desk::is_admin();
  if (admin) {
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

}  // namespace zdesk
