// The Windows Credential Manager: one generic credential per secret, named "<service>/<key>", for this user
// on this machine. The calls are synchronous, so no job thread is needed.
#include <windows.h>
// windows.h first: wincred.h relies on its definitions.
#include <wincred.h>

#include <QByteArray>
#include <string>

#include "credstore.h"
#include "wintext.h"

namespace desk {

namespace {

QString error_text(DWORD code) {
  const QString text = QString::fromStdString(os::system_error_text(code));
  return QString("%1 (%2)").arg(text.isEmpty() ? QString("Windows error") : text).arg(code);
}

class CredentialManagerStore : public SecretStore {
 public:
  CredentialManagerStore(const QString& service, const QString& key)
      : target_((service + "/" + key).toStdWString()), user_(key.toStdWString()) {}

  Outcome read(QString& secret) override {
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return failure();
    secret = QString::fromUtf8(reinterpret_cast<const char*>(cred->CredentialBlob),
                               static_cast<qsizetype>(cred->CredentialBlobSize));
    CredFree(cred);
    return {true, false, {}};
  }

  Outcome write(const QString& secret) override {
    QByteArray blob = secret.toUtf8();
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target_.data();
    cred.UserName = user_.data();
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    bool ok = CredWriteW(&cred, 0);
    // The copy of the secret in this buffer is of no further use: do not leave it in freed memory.
    SecureZeroMemory(blob.data(), static_cast<size_t>(blob.size()));
    return ok ? Outcome{true, false, {}} : failure();
  }

  Outcome remove() override {
    if (!CredDeleteW(target_.c_str(), CRED_TYPE_GENERIC, 0)) return failure();
    return {true, false, {}};
  }

 private:
  static Outcome failure() {
    DWORD code = GetLastError();
    return {false, code == ERROR_NOT_FOUND, error_text(code)};
  }

  std::wstring target_;
  std::wstring user_;
};

}  // namespace

std::unique_ptr<SecretStore> make_keychain_store(const QString& service, const QString& key) {
  return std::make_unique<CredentialManagerStore>(service, key);
}

}  // namespace desk
