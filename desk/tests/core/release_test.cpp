// The installer of a release record against a loopback stand-in of the service: which records may be used
// (origin, installer type, publisher's signature), and a download that stops at the announced size and keeps
// only a verified file.
#include "release.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <atomic>
#include <memory>

#include "release_check.h"
#include "release_records.h"
#include "releasesign.h"
#include "test_env.h"
#include "test_http_server.h"

using testing_http::Reply;
using testing_http::Request;
using testing_http::Server;

namespace {

using testing_release::payload;
using testing_release::record;
using testing_release::sha_hex;

QJsonObject with_signature(QJsonObject rec, const QString& sig) {
  QJsonObject windows = rec["windows"].toObject();
  QJsonObject setup = windows["setup"].toObject();
  setup["signature"] = sig;
  windows["setup"] = setup;
  rec["windows"] = windows;
  return rec;
}

// A publisher's Ed25519 key pair made for one test.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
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
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

class Release : public deskcore_test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    dir = tmp.path() + "/Zintrail-update";
  }
  void TearDown() override {
    desk::set_fixed_addresses_for_tests({});
    DataDirTest::TearDown();
  }
  void serve(Server::Handler h) {
    server = std::make_unique<Server>(std::move(h));
    desk::FixedAddresses at;
    at.service_base = QString::fromStdString(server->base());
    desk::set_fixed_addresses_for_tests(at);
  }
  QStringList files() const { return QDir(dir).entryList(QDir::Files); }
  desk::DownloadOutcome download(const QJsonObject& rec, const QByteArray& key = {}) {
    return desk::download_release(rec, dir, {}, {}, key);
  }

  QString dir;
  std::unique_ptr<Server> server;
};

Reply installer(const std::string& body) {
  Reply r;
  r.body = body;
  return r;
}

TEST_F(Release, OnlyOwnOriginPathsAreAccepted) {
  for (const char* ok : {"/dl/Zintrail-Setup-2.6.exe", "/a@b/x.exe", "/x?y=1"})
    EXPECT_TRUE(desk::is_own_origin_path(ok)) << ok;
  for (const char* bad : {"https://evil.example/x.exe", "//evil.example/x.exe", "dl/x.exe", "/\\evil.example/x",
                          "/a b.exe", "", "javascript:alert(1)", "/x\n.exe"}) {
    EXPECT_FALSE(desk::is_own_origin_path(bad)) << bad;
  }
}

TEST_F(Release, OnlyInstallerTypesOfThePlatformAreAccepted) {
  struct Case {
    const char* url;
    const char* version;
    const char* name;  // "" when refused
  };
  const Case cases[] = {
      {"/dl/Zintrail-Setup-2.6.exe", "2.6", "Zintrail-Setup-2.6.exe"},
      {"/dl/Zintrail.MSI?x=1", "2.6", "Zintrail.MSI"},
      {"/dl/", "2.6.1-rc+1", "Zintrail-Setup-2.6.1-rc+1.exe"},
      {"/dl/setup.bat", "2.6", ""},
      {"/dl/setup.exe.js", "2.6", ""},
      {"/dl/setup.ps1", "2.6", ""},
      {"/dl/setup.hta", "2.6", ""},
      {"/dl/setup", "2.6", ""},
      {"/dl/.exe", "2.6", ""},
      {"/dl/setup.exe:zone", "2.6", ""},
      {"/dl/a%2F..%2Fb.exe", "2.6", ""},
      {"/dl/", "../../x", ""},
  };
  for (const Case& c : cases) {
    const QJsonObject rec = record(c.url, "ab", 1, c.version);
    EXPECT_EQ(desk::installer_file_name(rec), QString(c.name)) << c.url;
    EXPECT_EQ(desk::release_refusal(rec, {}).isEmpty(), QString(c.name) != "") << c.url;
  }
  serve([](const Request&) { return installer("x"); });
  const auto out = download(record("/dl/setup.bat", sha_hex("x"), 1));
  EXPECT_EQ(out.error, "安装包类型不受支持 (setup.bat), 已拒绝下载");
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(Release, DownloadVerifiesAndRenames) {
  const std::string body = payload(700'000);  // three 256 KiB reads
  serve([&](const Request& r) {
    EXPECT_EQ(r.target, "/dl/Zintrail-Setup-2.6.exe");
    EXPECT_EQ(r.header("user-agent"), "Zintrail/2.5");
    return installer(body);
  });
  std::vector<std::pair<qint64, qint64>> progress;
  const auto out = desk::download_release(
      record("/dl/Zintrail-Setup-2.6.exe", sha_hex(body).toUpper(), 700'000), dir,
      [&](qint64 d, qint64 t) {
        progress.push_back({d, t});
      },
      [] { return false; });
  ASSERT_TRUE(out.error.isEmpty()) << out.error.toStdString();
  EXPECT_EQ(out.path, dir + "/Zintrail-Setup-2.6.exe");
  EXPECT_EQ(files(), QStringList{"Zintrail-Setup-2.6.exe"});
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(qint64(700'000), qint64(700'000)));
  // Without a size in the record the answer's length is expected; a second download replaces the first.
  progress.clear();
  const auto again = desk::download_release(record("/dl/Zintrail-Setup-2.6.exe", sha_hex(body), 0), dir,
                                            [&](qint64 d, qint64 t) {
                                              progress.push_back({d, t});
                                            },
                                            {});
  EXPECT_TRUE(again.error.isEmpty());
  EXPECT_EQ(progress.back(), std::make_pair(qint64(700'000), qint64(700'000)));
  EXPECT_EQ(files(), QStringList{"Zintrail-Setup-2.6.exe"});
}

TEST_F(Release, DownloadStopsAtTheAnnouncedSize) {
  // The service announces 1000 bytes and then streams megabytes: the client reads no further than 1000.
  const std::vector<std::string> flood(64, std::string(65536, 'z'));
  serve([&](const Request& r) {
    if (r.target == "/dl/long.exe") return Reply{200, std::string(5000, 'l')};  // its Content-Length says 5000
    Reply endless;
    endless.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    endless.tail = flood;
    return endless;
  });
  for (const char* url : {"/dl/flood.exe", "/dl/long.exe"}) {
    qint64 most = 0;
    const auto out = desk::download_release(record(url, sha_hex("?"), 1000), dir,
                                            [&](qint64 done, qint64) { most = std::max(most, done); }, {});
    EXPECT_EQ(out.error, "安装包超出预期大小 (1000 字节), 已删除, 请重试") << url;
    EXPECT_LE(most, 1000) << url;
    EXPECT_TRUE(out.path.isEmpty());
    EXPECT_TRUE(files().isEmpty()) << files().join(",").toStdString();
  }
}

TEST_F(Release, BadDownloadsLeaveNothingBehind) {
  const std::string body = payload(5000);
  serve([&](const Request& r) {
    if (r.target == "/short.exe") {
      Reply cut;  // announces 5000, sends 3000, closes
      cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n" + body.substr(0, 3000);
      return cut;
    }
    if (r.target == "/missing.exe") return Reply{404, "{}"};
    return installer(body);
  });
  struct Case {
    QJsonObject rec;
    QString error;
  };
  const Case cases[] = {
      {record("/x.exe", sha_hex("other"), 5000), "安装包校验失败 (sha256 不匹配), 已删除, 请重试"},
      {record("/x.exe", sha_hex(body), 6000), "安装包不完整 (5000/6000 字节), 已删除, 请重试"},
      {record("/missing.exe", sha_hex(body), 0), "HTTP 404"},
  };
  for (const Case& c : cases) {
    const auto out = download(c.rec);
    EXPECT_EQ(out.error, c.error);
    EXPECT_TRUE(out.path.isEmpty());
    EXPECT_TRUE(files().isEmpty()) << files().join(",").toStdString();
  }
  const auto cut = download(record("/short.exe", sha_hex(body), 5000));
  EXPECT_FALSE(cut.error.isEmpty());
  EXPECT_TRUE(files().isEmpty());
}

TEST_F(Release, MissingDigestOrForeignUrlFailsWithoutARequest) {
  serve([](const Request&) { return installer("x"); });
  EXPECT_FALSE(download(record("/x.exe", "", 10)).error.isEmpty());
  EXPECT_FALSE(download(record("//evil/x.exe", "ab", 10)).error.isEmpty());
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(Release, CancelStopsASlowDownload) {
  serve([](const Request&) {
    Reply slow;
    slow.raw = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nConnection: close\r\n\r\n" + std::string(1000, 'x');
    slow.tail = {std::string(1000, 'y'), std::string(1000, 'z')};
    slow.tail_pause_ms = 3000;
    return slow;
  });
  std::atomic<bool> cancel{false};
  qint64 most = 0;
  const auto out = desk::download_release(
      record("/slow.exe", sha_hex("?"), 3000), dir,
      [&](qint64 done, qint64) {
        most = done;
        cancel = done >= 1000;
      },
      [&] { return cancel.load(); });
  EXPECT_EQ(out.error, "已取消");
  EXPECT_EQ(most, 1000);
  EXPECT_TRUE(files().isEmpty());
}

TEST_F(Release, SignedRecordsUnderAReleaseKey) {
  const std::string body = payload(2048);
  serve([&](const Request&) { return installer(body); });
  const SigningKey publisher, other;
  const QByteArray key = publisher.public_b64();
  const QJsonObject plain = record("/dl/Zintrail-Setup-2.6.exe", sha_hex(body), 2048);
  const QJsonObject good = publisher.signed_record(plain);
  // A signature carried over to a record whose signed members were changed.
  QJsonObject moved = record("/dl/Zintrail-Setup-2.7.exe", sha_hex(body), 2048);
  moved = with_signature(moved, good["windows"]["setup"]["signature"].toString());
  QJsonObject newer = good;
  newer["version"] = "9.9";
  struct Case {
    const char* what;
    QJsonObject rec;
    QByteArray key;
    QString refusal;
  };
  const Case cases[] = {
      {"no key: unsigned is fine", plain, {}, ""},
      {"signed by the publisher", good, key, ""},
      {"unsigned", plain, key, "发布信息没有签名, 已拒绝更新"},
      {"signed by another key", other.signed_record(plain), key, "发布信息签名无效, 已拒绝更新"},
      {"other url", moved, key, "发布信息签名无效, 已拒绝更新"},
      {"other version", newer, key, "发布信息签名无效, 已拒绝更新"},
      {"not Base64", with_signature(plain, "!!"), key, "发布信息签名无效, 已拒绝更新"},
      {"unusable built-in key", good, "AAAA", "内置的发布公钥无效, 已拒绝更新"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desk::release_refusal(c.rec, c.key), c.refusal) << c.what;
    const auto out = download(c.rec, c.key);
    EXPECT_EQ(out.error, c.refusal) << c.what;
    EXPECT_EQ(out.path.isEmpty(), !c.refusal.isEmpty()) << c.what;
  }
  EXPECT_EQ(server->requests().size(), 2u);  // only the accepted records were downloaded
}

TEST_F(Release, DevServiceSignsWhatTheClientVerifies) {
  const SigningKey publisher;
  const QString pem = tmp.path() + "/release.pem";
  ASSERT_TRUE(publisher.write_pem(pem));
  QJsonObject rec = record("/download/Zintrail-Setup-2.6.exe", sha_hex("installer bytes").toUpper(), 15);
  const std::string text = devsvc::releaseSignedText("2.6", "/download/Zintrail-Setup-2.6.exe", 15,
                                                     sha_hex("installer bytes").toStdString());
  EXPECT_EQ(desk::release_signed_text(rec).toStdString(), text);
  std::string error;
  rec = with_signature(rec, QString::fromStdString(devsvc::signEd25519(pem.toStdString(), text, error)));
  EXPECT_EQ(desk::release_refusal(rec, publisher.public_b64()), "") << error;
  EXPECT_EQ(devsvc::ed25519PublicKey(pem.toStdString(), error), publisher.public_b64().toStdString());
}

TEST(ReleaseVersion, TupleAndComparison) {
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(desk::version_tuple("2.4-beta"), (V{2, 4}));
  EXPECT_EQ(desk::version_tuple(" 2.5.1 "), (V{2, 5, 1}));
  EXPECT_EQ(desk::version_tuple("2.10"), (V{2, 10}));
  EXPECT_EQ(desk::version_tuple("v2.5"), (V{0}));
  EXPECT_EQ(desk::version_tuple("3rc1.7"), (V{3, 7}));
  EXPECT_EQ(desk::version_tuple("2.x.9"), (V{2}));
  EXPECT_EQ(desk::version_tuple(""), (V{0}));
  EXPECT_TRUE(desk::is_newer("2.5.1", "2.5"));
  EXPECT_FALSE(desk::is_newer("2.5.0", "2.5"));
  EXPECT_TRUE(desk::is_newer("2.10", "2.9"));
  EXPECT_FALSE(desk::is_newer("2.5", "2.5"));
  EXPECT_FALSE(desk::is_newer("2.4.9", "2.5"));
}

}  // namespace
