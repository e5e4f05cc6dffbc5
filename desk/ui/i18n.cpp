/*
 * Chooses, stores and installs the interface language, and translates the backend's messages. The
 * source texts are Chinese, so "zh" needs a translator only for Qt's own texts, while "en" needs
 * the program's translation file. A saved choice wins over the system's language; the installed
 * language and its translators live in one shared record, which install_language replaces as a
 * whole.
 */
#include "i18n.h"

#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <memory>

#include "files.h"
#include "log.h"

namespace zdesk {

namespace {

const char* const kChoiceFile = "language.txt";

// Qt does not take ownership of an installed translator, so both are kept alive here for as long
// as they are in use.
struct Installed {
  QString language = "zh";
  std::unique_ptr<QTranslator> own, qt;
};
Installed& installed() {
  static Installed i;
  return i;
}

// The fixed prefixes of the backend's texts that reach the user (start, stop, repair and tunnel answers); the
// cause after a prefix stays as it came.
const char* const kBackendPrefixes[] = {
    QT_TRANSLATE_NOOP("Zt", "模拟模式: 内核已启动"),
    QT_TRANSLATE_NOOP("Zt", "模拟模式: 服务已停止"),
    QT_TRANSLATE_NOOP("Zt", "内核已启动"),
    QT_TRANSLATE_NOOP("Zt", "内核已停止, 游戏流量当前直连。"),
    QT_TRANSLATE_NOOP("Zt", "内核已停止"),
    QT_TRANSLATE_NOOP("Zt", "网络已修复"),
    QT_TRANSLATE_NOOP("Zt", "服务已停止, 游戏流量当前直连。"),
    QT_TRANSLATE_NOOP("Zt", "已执行网络修复, 隧道未运行, 游戏流量当前直连。"),
    QT_TRANSLATE_NOOP("Zt", "已手动修复网络"),
    QT_TRANSLATE_NOOP("Zt", "隧道参数未就绪, 未建立握手"),
    QT_TRANSLATE_NOOP("Zt", "隧道参数未就绪"),
    QT_TRANSLATE_NOOP("Zt", "未设置 Token, 请先在客户端登录"),
    QT_TRANSLATE_NOOP("Zt", "未登录: 请先在客户端完成 Token 认证"),
    QT_TRANSLATE_NOOP("Zt", "需要管理员权限，请以管理员身份运行此服务"),
    QT_TRANSLATE_NOOP("Zt", "服务端已停用该设备的隧道 (enabled=false)"),
    QT_TRANSLATE_NOOP("Zt", "Worker 配置拉取失败: "),
    QT_TRANSLATE_NOOP("Zt", "Worker 未返回隧道参数"),
    QT_TRANSLATE_NOOP("Zt", "Worker 未下发服务端公钥"),
    QT_TRANSLATE_NOOP("Zt", "Worker 返回错误: "),
    QT_TRANSLATE_NOOP("Zt", "Worker 拒绝: "),
    QT_TRANSLATE_NOOP("Zt", "拉取配置失败: "),
    QT_TRANSLATE_NOOP("Zt", "模板缺失: "),
    QT_TRANSLATE_NOOP("Zt", "模板解析失败: "),
    QT_TRANSLATE_NOOP("Zt", "离线配置文件不存在: "),
    QT_TRANSLATE_NOOP("Zt", "配置序列化失败: "),
    QT_TRANSLATE_NOOP("Zt", "节点地址无效: "),
    QT_TRANSLATE_NOOP("Zt", "隧道地址无效: "),
    QT_TRANSLATE_NOOP("Zt", "服务端公钥无效"),
    QT_TRANSLATE_NOOP("Zt", "响应解析失败: "),
    QT_TRANSLATE_NOOP("Zt", "内部错误: "),
    QT_TRANSLATE_NOOP("Zt", "服务器退出中"),
    QT_TRANSLATE_NOOP("Zt", "设备注册失败: "),
    QT_TRANSLATE_NOOP("Zt", "隧道握手始终未完成。"),
    QT_TRANSLATE_NOOP("Zt", "未注册"),
    QT_TRANSLATE_NOOP("Zt", "未知错误"),
};

QString choice_path() { return desk::AUTH_DIR() + "/" + kChoiceFile; }

}  // namespace

// Gives an empty string for "no choice", which covers a missing file as well as a word other than
// the two known ones. Case and surrounding blanks do not matter: " EN" reads as "en".
QString saved_language_choice() {
  QFile f(choice_path());
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QString word = QString::fromUtf8(f.readAll()).trimmed().toLower();
  return word == "zh" || word == "en" ? word : QString();
}

// An empty language removes the file, which hands the decision back to the system's language. An
// unknown word such as "fr" returns at once and leaves an earlier choice in place.
void save_language_choice(const QString& language) {
  if (!language.isEmpty() && language != "zh" && language != "en") return;
  if (language.isEmpty()) {
    QFile::remove(choice_path());
    return;
  }
  if (!desk::ensure_auth_dir()) return;
  QFile f(choice_path());
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(language.toUtf8());
}

QString chosen_language() {
  QString saved = saved_language_choice();
  if (!saved.isEmpty()) return saved;
  return QLocale::system().language() == QLocale::Chinese ? QStringLiteral("zh") : QStringLiteral("en");
}

bool install_language(const QString& language) {
  Installed& i = installed();
  // The old translators are taken out before they are deleted, so repeated switches never stack
  // one language on another.
  for (auto* t : {i.own.get(), i.qt.get()}) {
    if (t) QCoreApplication::removeTranslator(t);
  }
  i.own.reset();
  i.qt.reset();
  i.language = language == "en" ? QStringLiteral("en") : QStringLiteral("zh");
  // Qt's own dialog buttons ("OK", "Cancel") follow the language; English is Qt's source language.
  if (i.language == "zh") {
    auto qt = std::make_unique<QTranslator>();
    // The copy built into the program is tried first, then the one in Qt's own directory. If
    // neither loads, only Qt's texts stay English, so the call still succeeds.
    if (qt->load(QStringLiteral("qtbase_zh_CN"), QStringLiteral(":/i18n")) ||
        qt->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      QCoreApplication::installTranslator(qt.get());
      i.qt = std::move(qt);
    }
    return true;
  }
  auto own = std::make_unique<QTranslator>();
  // On failure the record goes back to "zh", so that current_language() matches what the user
  // sees, and the caller gets false.
  if (!own->load(QStringLiteral(":/i18n/zintrail_en.qm"))) {
    desk::log_msg(QStringLiteral("英文翻译缺失, 界面保持中文"));
    i.language = QStringLiteral("zh");
    return false;
  }
  QCoreApplication::installTranslator(own.get());
  // Moving the unique_ptr leaves the translator at the same address, so the pointer just given to
  // Qt stays valid.
  i.own = std::move(own);
  return true;
}

QString current_language() { return installed().language; }

// The first matching prefix wins, so in the table a longer text must stand before a shorter one
// that begins it, as the two "内核已停止" entries do. For "内部错误: timeout" the six characters of the
// prefix are translated and "timeout" is appended as it came. Text without a known prefix, the
// empty one included, is returned unchanged.
QString backend_text(const QString& text) {
  for (const char* prefix : kBackendPrefixes) {
    const QString p = QString::fromUtf8(prefix);
    if (text.startsWith(p)) return Zt::tr(prefix) + text.mid(p.size());
  }
  return text;
}

}  // namespace zdesk
