#include "token_dialog.h"

#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app_icon.h"
#include "files.h"
#include "i18n.h"
#include "service.h"
#include "settings.h"
#include "ui_dispatch.h"

namespace zdesk {

namespace {

// The selectors with # match object names, so the card frame and the verify button get their look
// only while they are named "card" and "primary".
const char* const kDialogStyle =
    "QDialog,QWidget{background:#0d112b;color:#e4e7f0;font-family:'Microsoft YaHei UI','Segoe UI';font-size:13px;}"
    "QFrame#card{background:#171d3a;border:1px solid #252d55;border-radius:14px;}"
    "QFrame#card QLabel{background:transparent;}"
    "QLineEdit{background:#11162e;border:1px solid #303b68;border-radius:7px;padding:9px;}"
    "QPushButton{background:#28345f;border:none;border-radius:8px;padding:9px;}"
    "QPushButton:hover{background:#3a4c82;}"
    "QPushButton#primary{background:#1a73e8;color:white;font-weight:bold;}"
    "QPushButton#primary:hover{background:#2b84f0;}";

// The label is returned without a parent; it gets one when its layout is attached to the card,
// which then owns it. The colour is set on the label itself, so it wins over the dialog's general
// text colour.
QLabel* centred(const QString& text, const char* colour) {
  auto* l = new QLabel(text);
  l->setAlignment(Qt::AlignCenter);
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color:%1;").arg(colour));
  return l;
}

}  // namespace

TokenInput::TokenInput(QWidget* parent) : QLineEdit(parent) {
  setContextMenuPolicy(Qt::NoContextMenu);
  setEchoMode(QLineEdit::Password);  // the token is a credential: never on the screen
}

QString SubscriptionDialog::user_page_url() { return desk::service_base() + "/user.html"; }

SubscriptionDialog::SubscriptionDialog(QWidget* parent) : QDialog(parent) {
  ui_dispatch_install();
  setWindowTitle(Zt::tr("Zintrail - 账号认证"));
  setWindowIcon(create_app_icon());
  setFixedSize(430, 360);
  setStyleSheet(kDialogStyle);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 20, 24, 20);
  outer->setSpacing(10);
  auto* card = new QFrame();
  card->setObjectName("card");
  auto* box = new QVBoxLayout(card);
  box->setContentsMargins(20, 18, 20, 18);
  box->setSpacing(10);

  QLabel* title = centred(QStringLiteral("Zintrail"), "#e4e7f0");
  // The dialog's style sheet sets a font size for every widget, which beats setFont(); the title says its own.
  title->setStyleSheet("color:#e4e7f0;font-family:'Segoe UI';font-size:22pt;font-weight:bold;");
  box->addWidget(title);
  box->addWidget(centred(Zt::tr("账号认证"), "#8d99bc"));
  box->addWidget(centred(Zt::tr("登录官网后复制 Token，按 Ctrl+V 粘贴到下面完成认证。"), "#9aa5c2"));
  open_site_button = new QPushButton(Zt::tr("打开官网"));
  connect(open_site_button, &QPushButton::clicked, this, [] { QDesktopServices::openUrl(QUrl(user_page_url())); });
  box->addWidget(open_site_button);
  token_input = new TokenInput();
  token_input->setPlaceholderText(Zt::tr("请输入 Token（Ctrl+V 粘贴）"));
  connect(token_input, &QLineEdit::returnPressed, this, &SubscriptionDialog::verify);
  box->addWidget(token_input);
  verify_button = new QPushButton(Zt::tr("验证 Token"));
  verify_button->setObjectName("primary");
  connect(verify_button, &QPushButton::clicked, this, &SubscriptionDialog::verify);
  box->addWidget(verify_button);
  status = centred(QString(), "#8d99bc");
  box->addWidget(status);
  outer->addWidget(card);
}

// The service may take up to 15 s: the check runs beside the UI thread, the dialog says so and takes no second
// click meanwhile.
void SubscriptionDialog::verify() {
  if (_verifying) return;
  const QString token = token_input->text().trimmed();
  if (token.isEmpty()) {
    status->setText(Zt::tr("请输入 Token"));
    return;
  }
  _verifying = true;
  verify_button->setEnabled(false);
  token_input->setEnabled(false);
  status->setText(Zt::tr("正在验证…"));
  QPointer<SubscriptionDialog> self(this);
  run_detached("验证 Token", [self, token] {
    const QJsonObject result = desk::verify_token(token);
    // Saved here too: the credential store may wait on its service.
    if (result.value("ok").toBool()) desk::save_auth(token, result.value("user").toObject());
    ui_post_to(self, [result](SubscriptionDialog* d) { d->_apply_verify(result); });
  });
}

void SubscriptionDialog::_apply_verify(const QJsonObject& result) {
  _verifying = false;
  verify_button->setEnabled(true);
  token_input->setEnabled(true);
  if (!result.value("ok").toBool()) {
    QString err = result.value("error").toString();
    if (err.isEmpty()) err = Zt::tr("未知错误");
    status->setText(Zt::tr("认证失败: ") + err);
    return;
  }
  subscription_type = desk::subscription_from_user(result.value("user").toObject());
  if (!subscription_type || subscription_type->isEmpty()) {
    subscription_type.reset();
    status->setText(Zt::tr("认证成功，但未返回有效套餐"));
    return;
  }
  status->setText(Zt::tr("认证成功"));
  QTimer::singleShot(300, this, &QDialog::accept);
}

}  // namespace zdesk
