// The main button: remembers a logical text that the window sets and reads back, and shows its short form.
#pragma once

#include <QPushButton>
#include <QString>

namespace zdesk {

class ToggleButton : public QPushButton {
  Q_OBJECT
 public:
  explicit ToggleButton(const QString& logical_text, QWidget* parent = nullptr);

  void set_logical_text(const QString& text);
  QString logical_text() const { return _logical; }

 private:
  QString _logical;
};

}  // namespace zdesk
