// The node row of the window ("nodeList"): one button per relay node ("node:<id>") with its flag, mark and
// region name, and the highlight of the node in use. Selecting a node is not sent anywhere: it is the node the
// window assumes when the backend names none.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVector>
#include <QWidget>
#include <functional>
#include <utility>

class QHBoxLayout;
class QPushButton;

namespace zdesk {

class NodeList : public QWidget {
  Q_OBJECT

 public:
  explicit NodeList(QWidget* parent = nullptr);

  // Keeps the objects of `nodes`, in order, and rebuilds the buttons; in local test mode builds none and hides.
  void set_nodes(const QJsonArray& nodes);
  // Restyles every button: the nodes `in_use` accepts are highlighted, and shown online when `delay_ok`.
  void refresh_highlight(const std::function<bool(const QJsonObject&)>& in_use, bool delay_ok);
  QString selected_node_id() const { return _selected_id; }

 signals:
  // A node was chosen (a click, or the rebuild keeping or picking one): its {"name", "region"} record, empty
  // when the id names no node.
  void node_selected(const QJsonObject& record);

 private:
  void _build_buttons();
  void _select(const QString& node_id);

  QHBoxLayout* _row = nullptr;
  QJsonArray _nodes;
  QVector<std::pair<QString, QPushButton*>> _buttons;  // node id and its button, in the nodes' order
  QString _selected_id;
};

}  // namespace zdesk
