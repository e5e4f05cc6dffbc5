#include "toggle_button.h"

#include <QFont>

namespace zdesk {

ToggleButton::ToggleButton(const QString& logical_text, const QString& shown_text, QWidget* parent)
    : QPushButton(parent) {
  setCursor(Qt::PointingHandCursor);
  QFont f("Microsoft YaHei UI", 13);
  f.setBold(true);
  setFont(f);
  set_texts(logical_text, shown_text);
}

void ToggleButton::set_texts(const QString& logical, const QString& shown) {
  _logical = logical;
  setText(shown);
}

}  // namespace zdesk
