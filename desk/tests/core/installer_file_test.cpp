// The downloaded installer held from its last check until it runs, on the real file system (under Wine for the
// Windows build): read through the held handle, and on Windows not to be changed by anyone while it is held.
#include "installer_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>
#include <string>

#include "platform.h"
#include "release.h"
#include "release_records.h"
#include "test_env.h"

namespace {

using testing_release::published;
using testing_release::record;
using testing_release::sha_hex;

std::filesystem::path fs_path(const QString& path) { return std::filesystem::path(path.toStdU16String()); }

class HeldInstaller : public deskcore_test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    dir = tmp.path() + "/update";
    ASSERT_TRUE(QDir().mkpath(dir));
    std::string error;
    ASSERT_TRUE(desk::os::restrict_dir_to_owner(fs_path(dir), error)) << error;
    path = dir + "/Zintrail-Setup-2.6.exe";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(body.data(), static_cast<qint64>(body.size()));
    f.close();
    f.setPermissions(desk::kOwnerOnlyFile);
  }
  // Whether another program could change the file now: write to it, rename it, delete it.
  bool changeable() const {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Append)) return true;
    return QFile::rename(path, path + ".moved") || QFile::remove(path);
  }

  QString dir, path;
  const std::string body = testing_release::payload(300'000);  // more than one read
};

TEST_F(HeldInstaller, IsReadThroughTheHandleAndOnWindowsNobodyChangesItMeanwhile) {
  std::string read;
  {
    desk::os::HeldFile held;
    std::string error;
    ASSERT_TRUE(held.open(fs_path(path), error)) << error;
    char buffer[65536];
    for (std::int64_t n; (n = held.read(buffer, sizeof buffer)) > 0;) read.append(buffer, static_cast<size_t>(n));
    if (desk::os::is_windows()) {
      EXPECT_FALSE(changeable()) << "a held installer must not change";
    }
  }
  EXPECT_EQ(read, body);
  EXPECT_TRUE(changeable()) << "let go once the hand-over is done";
}

TEST_F(HeldInstaller, StaysHeldUntilTheInstallerHasBeenStarted) {
  const QJsonObject rec = published(record("/dl/Zintrail-Setup-2.6.exe", sha_hex(body), 300'000));
  bool could_change = true;
  const desk::HandoverOutcome out = desk::hand_over_installer(path, rec, [&](const QString&, QString&) {
    could_change = changeable();
    return true;
  });
  ASSERT_EQ(out.result, desk::HandoverOutcome::started) << out.error.toStdString();
  // Elsewhere the folder is the user's alone, and the launch itself still sees the checked bytes.
  if (desk::os::is_windows()) {
    EXPECT_FALSE(could_change);
  }
}

TEST_F(HeldInstaller, NoFolderOrOpenFileIsTakenForAnInstaller) {
  desk::os::HeldFile held;
  std::string error;
  EXPECT_FALSE(held.open(fs_path(dir), error));
  EXPECT_FALSE(held.open(fs_path(dir + "/missing.exe"), error));
  EXPECT_EQ(held.read(nullptr, 0), -1) << "nothing held, nothing read";
  if (desk::os::is_windows()) return;  // the rest are POSIX modes and links
  QFile::setPermissions(path, desk::kOwnerOnlyFile | QFileDevice::WriteOther);
  EXPECT_FALSE(held.open(fs_path(path), error)) << "writable by others";
  QFile::setPermissions(path, desk::kOwnerOnlyFile);
  ASSERT_TRUE(QFile::link(path, dir + "/link.exe"));
  EXPECT_FALSE(held.open(fs_path(dir + "/link.exe"), error)) << "a link";
  EXPECT_FALSE(desk::os::restrict_dir_to_owner(fs_path(dir + "/link.exe"), error)) << "not a folder";
}

}  // namespace
