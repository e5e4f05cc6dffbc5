// The main button: remembers a logical text that the window sets and reads back, and shows its short form.
#pragma once

#include <QPushButton>
#include <QString>

namespace zdesk {

class ToggleButton : public QPushButton {
  Q_OBJECT
 public:
  ToggleButton(const QString& logical_text, const QString& shown_text, QWidget* parent = nullptr);

  // The logical text (read back by the window and tests) and the short one the button shows.
  void set_texts(const QString& logical, const QString& shown);
  QString logical_text() const { return _logical; }

 private:
  QString _logical;
};

}  // namespace zdesk
