#include "toggle_button.h"

#include <QFont>

#include "ui_text.h"

namespace zdesk {

ToggleButton::ToggleButton(const QString& logical_text, QWidget* parent) : QPushButton(parent) {
  setCursor(Qt::PointingHandCursor);
  QFont f("Microsoft YaHei UI", 13);
  f.setBold(true);
  setFont(f);
  set_logical_text(logical_text);
}

void ToggleButton::set_logical_text(const QString& text) {
  _logical = text;
  setText(toggle_short_text(text));
}

}  // namespace zdesk
