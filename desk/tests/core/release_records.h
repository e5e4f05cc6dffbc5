// Release records and installer payloads for the update tests of the client's core and window.
#pragma once

#include <QCryptographicHash>
#include <QJsonObject>
#include <QString>
#include <string>

namespace testing_release {

// `n` bytes of a recognisable pattern, standing in for an installer.
inline std::string payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

inline QString sha_hex(const std::string& s) {
  return QString::fromLatin1(
      QCryptographicHash::hash(QByteArray::fromStdString(s), QCryptographicHash::Sha256).toHex());
}

// A Windows release record; `size` 0 leaves the size out.
inline QJsonObject record(const QString& url, const QString& sha, qint64 size, const QString& version = "2.6") {
  QJsonObject setup{{"url", url}, {"sha256", sha}};
  if (size) setup["size"] = size;
  return {{"version", version}, {"windows", QJsonObject{{"setup", setup}}}};
}

}  // namespace testing_release
