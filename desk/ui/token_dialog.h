// The sign-in dialog shown at start when no usable token exists: open the service's page, paste the token,
// verify it, save it and hand the plan text back.
#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QLineEdit>
#include <QString>
#include <optional>

class QLabel;
class QPushButton;

namespace zdesk {

// A single-line field without any context menu, so the credential never passes through a right-click copy or
// paste; keyboard shortcuts (Ctrl+V) still work. The text is masked like a password.
class TokenInput : public QLineEdit {
  Q_OBJECT
 public:
  explicit TokenInput(QWidget* parent = nullptr);
};

class SubscriptionDialog : public QDialog {
  Q_OBJECT
 public:
  explicit SubscriptionDialog(QWidget* parent = nullptr);

  std::optional<QString> subscription_type;
  TokenInput* token_input = nullptr;
  QLabel* status = nullptr;
  QPushButton* open_site_button = nullptr;
  QPushButton* verify_button = nullptr;

  // The verify button and Enter: shows "正在验证…" and checks the token in the background.
  void verify();
  bool verifying() const { return _verifying; }
  // The page opened by "打开官网".
  static QString user_page_url();

 private:
  void _apply_verify(const QJsonObject& result);
  bool _verifying = false;
};

}  // namespace zdesk
