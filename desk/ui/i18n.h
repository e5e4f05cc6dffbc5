// The client's texts through Qt's translation system: Chinese source texts, an English translation built from
// translations/zintrail_en.ts, and the language chosen by the system locale or by the user (remembered).
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>

// The one translation context of the client's own texts: Zt::tr("已连接").
struct Zt {
  Q_DECLARE_TR_FUNCTIONS(Zt)
};

namespace zdesk {

// "zh" or "en": the saved choice ("language.txt" in the data directory), else the system locale's.
QString chosen_language();
// "zh", "en", or "" to follow the system; anything else is ignored.
void save_language_choice(const QString& language);
QString saved_language_choice();
// Installs the translators for `language` (the client's texts and Qt's own dialog buttons), replacing earlier
// ones; returns whether the client's translation loaded (always true for Chinese, the source language).
bool install_language(const QString& language);
// The language in force.
QString current_language();

// A text of the backend, shown in the language in force: its fixed prefix is translated, the cause after it is
// kept as it came.
QString backend_text(const QString& text);

}  // namespace zdesk
