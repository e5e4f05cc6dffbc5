/*
 * Builds a row of node buttons from a JSON list and carries the selected id across rebuilds.
 * set_nodes stores the list and has _build_buttons recreate the row; that rebuild and each click
 * both end in _select, which emits node_selected. refresh_highlight later rewrites the buttons in
 * place, pairing them with records by index, so _buttons has to keep the order of _nodes.
 */
#include "node_list.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "i18n.h"
#include "node_text.h"
#include "settings.h"
#include "status_answer.h"

namespace zdesk {

NodeList::NodeList(QWidget* parent) : QWidget(parent) {
  setObjectName("nodeList");
  // Paints the window's style-sheet background as the plain row widget it replaces did (a QWidget subclass
  // does not by default).
  setAttribute(Qt::WA_StyledBackground, true);
  _row = new QHBoxLayout(this);
  _row->setContentsMargins(0, 0, 0, 0);
  _row->setSpacing(8);
}

void NodeList::set_nodes(const QJsonArray& list) {
  QJsonArray kept;
  for (const QJsonValue v : list) {
    if (v.isObject()) kept.append(v);
  }
  _nodes = kept;
  if (desk::settings().LOCAL_TEST_MODE) {
    // The list is stored, but nothing is selected and node_selected is not emitted.
    hide();
    return;
  }
  _build_buttons();
}

void NodeList::_build_buttons() {
  while (QLayoutItem* item = _row->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->setObjectName(QString());  // on its way out: no longer one of the row's named parts
      // Deletion waits for the event loop, so a rebuild reached from a button's own click does not
      // destroy the sender mid-signal.
      w->deleteLater();
    }
    // takeAt hands over the layout item but not its widget, so the two are disposed of separately.
    delete item;
  }
  _buttons.clear();
  // An empty list leaves _selected_id alone and emits nothing, so the choice returns if a later
  // list holds that id.
  if (_nodes.isEmpty()) {
    auto* empty = new QLabel(Zt::tr("暂无节点数据"));
    empty->setObjectName("noNodes");
    empty->setStyleSheet("color:#657285;font-size:12px;padding:8px 2px;");
    _row->addWidget(empty);
    _row->addStretch();
    return;
  }
  const double now = static_cast<double>(QDateTime::currentSecsSinceEpoch());
  for (const QJsonValue v : _nodes) {
    const QJsonObject node = v.toObject();
    const QString id = json_text(node, "id");
    auto* button = new QPushButton(node_lines(node, node_mark(node, false, now)).join("\n"));
    button->setObjectName("node:" + id);
    button->setFixedSize(88, 76);
    button->setCursor(Qt::PointingHandCursor);
    connect(button, &QPushButton::clicked, this, [this, id] { _select(id); });
    _row->addWidget(button);
    _buttons.append({id, button});
  }
  _row->addStretch();
  bool known = false;
  for (const auto& [id, button] : _buttons) known = known || id == _selected_id;
  // With "b" selected and new ids "a" and "c", "a" is taken; first() is valid because the empty
  // list returned above.
  _select(known ? _selected_id : _buttons.first().first);
}

void NodeList::_select(const QString& node_id) {
  _selected_id = node_id;
  QJsonObject record;
  for (const QJsonValue v : _nodes) {
    const QJsonObject node = v.toObject();
    // If ids repeat, the first record wins.
    if (json_text(node, "id") != node_id) continue;
    record = QJsonObject{{"name", json_text(node, "name")}, {"region", json_text(node, "region")}};
    break;
  }
  emit node_selected(record);
}

void NodeList::refresh_highlight(const std::function<bool(const QJsonObject&)>& in_use, bool delay_ok) {
  const double now = static_cast<double>(QDateTime::currentSecsSinceEpoch());
  for (int i = 0; i < _buttons.size() && i < _nodes.size(); ++i) {
    const QJsonObject node = _nodes.at(i).toObject();
    QPushButton* button = _buttons[i].second;
    const bool connected = in_use(node);
    button->setText(node_lines(node, node_mark(node, connected && delay_ok, now)).join("\n"));
    button->setStyleSheet(connected ? kNodeStyleConnected : kNodeStyleNormal);
  }
}

}  // namespace zdesk
