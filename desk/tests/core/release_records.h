// Release records and installer payloads for the update tests of the client's core and window, and the test
// publisher's key pair that signs them: test builds name its public key as their release key (the loopback
// preset's ZT_RELEASE_PUBKEY), so the records signed here are the ones such a client installs.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonObject>
#include <QString>
#include <memory>
#include <string>

#include "release.h"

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

inline QJsonObject with_signature(QJsonObject rec, const QString& sig) {
  QJsonObject windows = rec["windows"].toObject();
  QJsonObject setup = windows["setup"].toObject();
  setup["signature"] = sig;
  windows["setup"] = setup;
  rec["windows"] = windows;
  return rec;
}

// A Windows release record, unsigned; `size` 0 leaves the size out.
inline QJsonObject record(const QString& url, const QString& sha, qint64 size, const QString& version = "2.6") {
  QJsonObject setup{{"url", url}, {"sha256", sha}};
  if (size) setup["size"] = size;
  return {{"version", version}, {"windows", QJsonObject{{"setup", setup}}}};
}

// The test publisher's Ed25519 private key; made for these tests alone and never a product key.
inline constexpr const char kTestReleaseKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIGNI9XweuO/3qq8hJwkVMXZ8wYKWZ8duVw9Ox8WWsBG+\n"
    "-----END PRIVATE KEY-----\n";

// An Ed25519 key pair that signs release records: the test publisher's, or a fresh one.
class SigningKey {
 public:
  static SigningKey test_publisher() {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(kTestReleaseKeyPem, -1), BIO_free);
    return SigningKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  }
  static SigningKey fresh() { return SigningKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

  QByteArray public_b64() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
    return QByteArray(reinterpret_cast<char*>(raw), static_cast<qsizetype>(len)).toBase64();
  }
  QString sign(const QByteArray& text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(text.constData()),
                   static_cast<size_t>(text.size()));
    return QString::fromLatin1(QByteArray(reinterpret_cast<char*>(sig), static_cast<qsizetype>(len)).toBase64());
  }
  QJsonObject signed_record(const QJsonObject& rec) const {
    return with_signature(rec, sign(desk::release_signed_text(rec)));
  }
  bool write_pem(const QString& path) const {
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.toLocal8Bit().constData(), "wb"), std::fclose);
    return f && PEM_write_PrivateKey(f.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  }

 private:
  explicit SigningKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// `rec` signed by the test publisher, as a test build installs it.
inline QJsonObject published(const QJsonObject& rec) { return SigningKey::test_publisher().signed_record(rec); }

}  // namespace testing_release
