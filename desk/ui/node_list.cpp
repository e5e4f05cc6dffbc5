/*
 * Turns the node records into a row of buttons and tracks which id is selected. set_nodes filters
 * and stores the records, build_buttons recreates the row from them, and both a click and a
 * rebuild with nodes end in select, which reports the choice through node_selected.
 * refresh_highlight only updates existing buttons and pairs them with the records by position, so
 * both lists must keep the same order.
 */
#include "node_list.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "settings.h"
#include "ui_text.h"

namespace zdesk {

NodeList::NodeList(QWidget* parent) : QWidget(parent) {
  setObjectName("nodeList");
  // Paints the window's style-sheet background as the plain row widget it replaces did (a QWidget subclass
  // does not by default).
  setAttribute(Qt::WA_StyledBackground, true);
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(0, 0, 0, 0);
  row_->setSpacing(8);
}

void NodeList::set_nodes(const QJsonArray& list) {
  QJsonArray kept;
  for (const QJsonValue& v : list) {
    // Other values are dropped here so that an index in nodes_ and the same index in buttons_ mean
    // the same node.
    if (v.isObject()) kept.append(v);
  }
  nodes_ = kept;
  if (desk::settings().LOCAL_TEST_MODE) {
    hide();
    return;
  }
  build_buttons();
}

void NodeList::build_buttons() {
  // takeAt hands over the layout item but not its widget, so each is disposed of separately;
  // deleteLater lets a click handler still running on an old button finish first.
  while (QLayoutItem* item = row_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->setObjectName(QString());  // on its way out: no longer one of the row's named parts
      w->deleteLater();
    }
    delete item;
  }
  buttons_.clear();
  // Without nodes select is not reached: selected_id_ keeps its value, and a later list holding
  // that id selects it again.
  if (nodes_.isEmpty()) {
    auto* empty = new QLabel(QStringLiteral("暂无节点数据"));
    empty->setObjectName("noNodes");
    empty->setStyleSheet("color:#657285;font-size:12px;padding:8px 2px;");
    row_->addWidget(empty);
    row_->addStretch();
    return;
  }
  const double now = static_cast<double>(QDateTime::currentSecsSinceEpoch());
  for (const QJsonValue& v : nodes_) {
    const QJsonObject node = v.toObject();
    const QString id = json_text(node, "id");
    auto* button = new QPushButton(node_lines(node, node_mark(node, false, now)).join("\n"));
    button->setObjectName("node:" + id);
    button->setFixedSize(88, 76);
    button->setCursor(Qt::PointingHandCursor);
    connect(button, &QPushButton::clicked, this, [this, id] { select(id); });
    row_->addWidget(button);
    buttons_.append({id, button});
  }
  row_->addStretch();
  // With B selected, a new list A, B keeps B, while a list A, C falls back to A.
  bool known = false;
  for (const auto& [id, button] : buttons_) known = known || id == selected_id_;
  select(known ? selected_id_ : buttons_.first().first);
}

void NodeList::select(const QString& node_id) {
  selected_id_ = node_id;
  QJsonObject record;
  // If two records share an id, the first one supplies the name and region.
  for (const QJsonValue& v : nodes_) {
    const QJsonObject node = v.toObject();
    if (json_text(node, "id") != node_id) continue;
    record = QJsonObject{{"name", json_text(node, "name")}, {"region", json_text(node, "region")}};
    break;
  }
  emit node_selected(record);
}

void NodeList::refresh_highlight(const std::function<bool(const QJsonObject&)>& in_use, bool delay_ok) {
  const double now = static_cast<double>(QDateTime::currentSecsSinceEpoch());
  for (int i = 0; i < buttons_.size() && i < nodes_.size(); ++i) {
    const QJsonObject node = nodes_.at(i).toObject();
    QPushButton* button = buttons_[i].second;
    const bool connected = in_use(node);
    button->setText(node_lines(node, node_mark(node, connected && delay_ok, now)).join("\n"));
    button->setStyleSheet(connected ? kNodeStyleConnected : kNodeStyleNormal);
  }
}

}  // namespace zdesk
