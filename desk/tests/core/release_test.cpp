// The installer of a release record against a loopback stand-in of the service: which records may be used
// (origin, installer type, publisher's signature), and a download that stops at the announced size and keeps
// only a verified file.
#include "release.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <atomic>
#include <functional>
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
using testing_release::published;
using testing_release::record;
using testing_release::sha_hex;
using testing_release::SigningKey;
using testing_release::with_signature;

// The key the test build names (the loopback preset's ZT_RELEASE_PUBKEY).
const QByteArray kKey = SigningKey::test_publisher().public_b64();

class Release : public deskcore_test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    dir = tmp.path() + "/Zintrail/update";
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
  desk::DownloadOutcome download(const QJsonObject& rec, const QByteArray& key = kKey) {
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
  // The "@" is harmless after a leading slash, since it then belongs to the path and cannot mark a
  // user name before a host.
  for (const char* ok : {"/dl/Zintrail-Setup-2.6.exe", "/a@b/x.exe", "/x?y=1"})
    EXPECT_TRUE(desk::is_own_origin_path(ok)) << ok;
  // "//host" and "/\host" start with a slash, yet URL parsers may take what follows as another
  // host. Spaces, line breaks and the empty string are refused as well.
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
    const QJsonObject rec = published(record(c.url, "ab", 1, c.version));
    EXPECT_EQ(desk::installer_file_name(rec), QString(c.name)) << c.url;
    EXPECT_EQ(desk::release_refusal(rec, kKey).isEmpty(), QString(c.name) != "") << c.url;
  }
  serve([](const Request&) { return installer("x"); });
  const auto out = download(published(record("/dl/setup.bat", sha_hex("x"), 1)));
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
      published(record("/dl/Zintrail-Setup-2.6.exe", sha_hex(body).toUpper(), 700'000)), dir,
      [&](qint64 d, qint64 t) {
        progress.push_back({d, t});
      },
      [] { return false; }, kKey);
  ASSERT_TRUE(out.error.isEmpty()) << out.error.toStdString();
  EXPECT_EQ(out.path, dir + "/Zintrail-Setup-2.6.exe");
  EXPECT_EQ(files(), QStringList{"Zintrail-Setup-2.6.exe"});
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(qint64(700'000), qint64(700'000)));
  // Without a size in the record the answer's length is expected; a second download replaces the first.
  progress.clear();
  const auto again = desk::download_release(
      published(record("/dl/Zintrail-Setup-2.6.exe", sha_hex(body), 0)), dir,
      [&](qint64 d, qint64 t) {
        progress.push_back({d, t});
      },
      {}, kKey);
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
    const auto out = desk::download_release(
        published(record(url, sha_hex("?"), 1000)), dir, [&](qint64 done, qint64) { most = std::max(most, done); }, {},
        kKey);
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
      {published(record("/x.exe", sha_hex("other"), 5000)), "安装包校验失败 (sha256 不匹配), 已删除, 请重试"},
      {published(record("/x.exe", sha_hex(body), 6000)), "安装包不完整 (5000/6000 字节), 已删除, 请重试"},
      {published(record("/missing.exe", sha_hex(body), 0)), "HTTP 404"},
  };
  for (const Case& c : cases) {
    const auto out = download(c.rec);
    EXPECT_EQ(out.error, c.error);
    EXPECT_TRUE(out.path.isEmpty());
    EXPECT_TRUE(files().isEmpty()) << files().join(",").toStdString();
  }
  const auto cut = download(published(record("/short.exe", sha_hex(body), 5000)));
  EXPECT_FALSE(cut.error.isEmpty());
  EXPECT_TRUE(files().isEmpty());
}

TEST_F(Release, MissingDigestOrForeignUrlFailsWithoutARequest) {
  serve([](const Request&) { return installer("x"); });
  EXPECT_FALSE(download(published(record("/x.exe", "", 10))).error.isEmpty());
  EXPECT_FALSE(download(published(record("//evil/x.exe", "ab", 10))).error.isEmpty());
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
      published(record("/slow.exe", sha_hex("?"), 3000)), dir,
      [&](qint64 done, qint64) {
        most = done;
        cancel = done >= 1000;
      },
      [&] { return cancel.load(); }, kKey);
  EXPECT_EQ(out.error, "已取消");
  EXPECT_EQ(most, 1000);
  EXPECT_TRUE(files().isEmpty());
}

TEST_F(Release, OnlySignedRecordsUnderTheBuildsKeyAreUsed) {
  const std::string body = payload(2048);
  serve([&](const Request&) { return installer(body); });
  const SigningKey publisher = SigningKey::test_publisher(), other = SigningKey::fresh();
  const QJsonObject plain = record("/dl/Zintrail-Setup-2.6.exe", sha_hex(body), 2048);
  const QJsonObject good = publisher.signed_record(plain);
  // A signature carried over to a record whose signed members were changed.
  QJsonObject moved = record("/dl/Zintrail-Setup-2.7.exe", sha_hex(body), 2048);
  moved = with_signature(moved, good["windows"]["setup"]["signature"].toString());
  QJsonObject newer = good;
  newer["version"] = "9.9";
  QByteArray flipped = QByteArray::fromBase64(good["windows"]["setup"]["signature"].toString().toLatin1());
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
  const QString other_bytes = publisher.sign("zintrail-release-v1\nversion=2.6\n");
  const QString no_key = "此版本没有内置发布公钥, 不提供自动更新";
  const QString invalid = "发布信息签名无效, 已拒绝更新";
  struct Case {
    const char* what;
    QJsonObject rec;
    QByteArray key;
    QString refusal;
  };
  const Case cases[] = {
      {"signed by the publisher", good, kKey, ""},
      {"signed, but the build names no key", good, {}, no_key},
      {"unsigned, and the build names no key", plain, {}, no_key},
      {"unsigned", plain, kKey, "发布信息没有签名, 已拒绝更新"},
      {"a bit of the signature flipped", with_signature(plain, QString::fromLatin1(flipped.toBase64())), kKey, invalid},
      {"a signature over other bytes", with_signature(plain, other_bytes), kKey, invalid},
      {"signed by another key", other.signed_record(plain), kKey, invalid},
      {"signed by another key that the build does not name", good, other.public_b64(), invalid},
      {"other url", moved, kKey, invalid},
      {"other version", newer, kKey, invalid},
      {"not Base64", with_signature(plain, "!!"), kKey, invalid},
      {"unusable built-in key", good, "AAAA", "内置的发布公钥无效, 已拒绝更新"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desk::release_refusal(c.rec, c.key), c.refusal) << c.what;
    const auto out = download(c.rec, c.key);
    EXPECT_EQ(out.error, c.refusal) << c.what;
    EXPECT_EQ(out.path.isEmpty(), !c.refusal.isEmpty()) << c.what;
  }
  EXPECT_EQ(server->requests().size(), 1u);  // only the accepted record was downloaded
}

TEST_F(Release, TheTestBuildNamesTheTestPublishersKey) {
  EXPECT_EQ(desk::release_public_key(), kKey) << "configure test builds with the loopback preset (CMakePresets.json)";
}

TEST_F(Release, ABuildWithoutAKeyOffersNoUpdateAndAsksNothing) {
  serve([](const Request&) { return installer("x"); });
  EXPECT_EQ(desk::self_update_offer({}, false), desk::SelfUpdate::unsigned_build);
  EXPECT_EQ(desk::self_update_offer(kKey, true), desk::SelfUpdate::package_manager);
  EXPECT_EQ(desk::self_update_offer(kKey, false), desk::SelfUpdate::offered);
  QString refusal;
  EXPECT_FALSE(desk::fetch_latest_release(10, &refusal, {}).has_value());
  EXPECT_EQ(refusal, "此版本没有内置发布公钥, 不提供自动更新");
  EXPECT_FALSE(download(published(record("/x.exe", sha_hex("x"), 1)), {}).error.isEmpty());
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(Release, InstallersAreKeptInAFolderOfTheUsersAlone) {
  env.unset("LOCALAPPDATA");
  EXPECT_EQ(desk::update_dir(), desk::AUTH_DIR() + "/update");
  env.set("LOCALAPPDATA", tmp.path() + "/Local");
  EXPECT_EQ(desk::update_dir(), tmp.path() + "/Local/Zintrail/update");
  env.unset("LOCALAPPDATA");
  const std::string body = payload(100);
  serve([&](const Request&) { return installer(body); });
  ASSERT_TRUE(QDir().mkpath(dir));
  QFile::setPermissions(dir, QFileDevice::Permissions(0x7755));  // a folder left open by an earlier version
  const auto out = download(published(record("/i.exe", sha_hex(body), 100)));
  ASSERT_TRUE(out.error.isEmpty()) << out.error.toStdString();
  const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                      QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
  EXPECT_EQ(QFileInfo(dir).permissions() & others, QFileDevice::Permissions());
  EXPECT_EQ(QFileInfo(out.path).permissions() & others, QFileDevice::Permissions());
  // A link in the folder's place is not the user's folder.
  const QString link = tmp.path() + "/linked";
  ASSERT_TRUE(QFile::link(dir, link));
  EXPECT_TRUE(desk::download_release(published(record("/i.exe", sha_hex(body), 100)), link, {}, {}, kKey)
                  .error.startsWith("无法创建目录"));
}

TEST_F(Release, HandOverChecksTheHeldInstallerJustBeforeItRuns) {
  const std::string body = payload(4096);
  serve([&](const Request&) { return installer(body); });
  const QJsonObject rec = published(record("/dl/Zintrail-Setup-2.6.exe", sha_hex(body), 4096));
  const QString tampered = "安装包在启动前校验失败 (sha256 不匹配), 已删除, 请重试";
  auto rewrite = [](const std::string& bytes) {
    return [bytes](const QString& path) {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(bytes.data(), static_cast<qint64>(bytes.size()));
    };
  };
  std::string same_size = body;
  same_size[100] = '!';
  struct Case {
    const char* what;
    std::function<void(const QString& path)> meddle;
    QByteArray key;
    desk::HandoverOutcome::Result result;
    QString error;
  };
  const Case cases[] = {
      {"untouched", [](const QString&) {}, kKey, desk::HandoverOutcome::started, ""},
      {"one byte changed", rewrite(same_size), kKey, desk::HandoverOutcome::refused, tampered},
      {"bytes added", rewrite(body + "tail"), kKey, desk::HandoverOutcome::refused, tampered},
      {"cut short", rewrite(body.substr(0, 1000)), kKey, desk::HandoverOutcome::refused, tampered},
      {"replaced by a link to another file",
       [&](const QString& path) {
         QFile::remove(path);
         QFile::link(tmp.path() + "/elsewhere.exe", path);
       },
       kKey, desk::HandoverOutcome::refused, tampered},
      {"writable by others", [](const QString& path) { QFile::setPermissions(path, QFileDevice::Permissions(0x6666)); },
       kKey, desk::HandoverOutcome::refused, tampered},
      {"the build names no key",
       [](const QString&) {},
       {},
       desk::HandoverOutcome::refused,
       "此版本没有内置发布公钥, 不提供自动更新"},
  };
  {
    QFile elsewhere(tmp.path() + "/elsewhere.exe");
    ASSERT_TRUE(elsewhere.open(QIODevice::WriteOnly));
    elsewhere.write(body.data(), static_cast<qint64>(body.size()));  // the right bytes, but not in the folder
  }
  for (const Case& c : cases) {
    const auto out = download(rec);
    ASSERT_TRUE(out.error.isEmpty()) << out.error.toStdString();
    c.meddle(out.path);
    QStringList launched;
    QString digest_at_launch;
    const desk::HandoverOutcome handed = desk::hand_over_installer(
        out.path, rec,
        [&](const QString& path, QString&) {
          launched << path;
          QFile f(path);
          if (f.open(QIODevice::ReadOnly))
            digest_at_launch =
                QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
          return true;
        },
        c.key);
    EXPECT_EQ(handed.result, c.result) << c.what;
    EXPECT_EQ(handed.error, c.error) << c.what;
    if (c.result == desk::HandoverOutcome::started) {
      EXPECT_EQ(launched, QStringList{out.path}) << c.what;
      EXPECT_EQ(digest_at_launch, sha_hex(body)) << c.what;
    } else {
      EXPECT_TRUE(launched.isEmpty()) << c.what;
    }
    EXPECT_EQ(QFileInfo::exists(out.path), c.error != tampered) << c.what << ": a changed installer is deleted";
  }
  // A launch that fails keeps the verified installer, for the user to run by hand.
  const auto out = download(rec);
  const desk::HandoverOutcome failed = desk::hand_over_installer(
      out.path, rec,
      [](const QString&, QString& error) {
        error = "no shell";
        return false;
      },
      kKey);
  EXPECT_EQ(failed.result, desk::HandoverOutcome::launch_failed);
  EXPECT_EQ(failed.error, "no shell");
  EXPECT_TRUE(QFileInfo::exists(out.path));
}

TEST_F(Release, DevServiceSignsWhatTheClientVerifies) {
  const SigningKey publisher = SigningKey::fresh();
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
