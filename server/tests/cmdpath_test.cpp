/*
 * Pins how a command name becomes the full path that is started. Known names map to a fixed
 * folder, absolute paths pass through, and an empty result means that nothing may be started.
 */
#include "platform/cmdpath.h"

#include <gtest/gtest.h>

namespace {

const zt::windowsFolders kFolders{"C:\\Windows\\system32", "C:\\Program Files"};

TEST(WindowsCommandPath, EveryCommandTheBackendRunsStartsFromItsOwnFolder) {
  struct Case {
    std::string program, want;
  };
  // Letter case and a missing ".exe" do not matter: "ROUTE" and "route.exe" give the same path.
  const Case cases[] = {
      {"route.exe", "C:\\Windows\\system32\\route.exe"},
      {"ROUTE", "C:\\Windows\\system32\\route.exe"},
      {"netsh", "C:\\Windows\\system32\\netsh.exe"},
      {"sc.exe", "C:\\Windows\\system32\\sc.exe"},
      {"tasklist", "C:\\Windows\\system32\\tasklist.exe"},
      {"powershell", "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"wg", "C:\\Program Files\\WireGuard\\wg.exe"},
      {"wireguard.exe", "C:\\Program Files\\WireGuard\\wireguard.exe"},
      // Absolute paths (the kernel tunnel's located wireguard.exe) are started as given.
      {"D:\\Apps\\ZintrailServer\\wireguard.exe", "D:\\Apps\\ZintrailServer\\wireguard.exe"},
      {"\\\\?\\C:\\x\\wg.exe", "\\\\?\\C:\\x\\wg.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(zt::windowsCommandPath(c.program, kFolders), c.want) << c.program;
}

TEST(WindowsCommandPath, UnknownNamesAndRelativePathsAreNotStarted) {
  // "C:route.exe" has a drive but no root, so it still depends on a current directory and counts
  // as relative.
  for (std::string p :
       {"cmd", "evil.exe", "route.exe.bat", ".\\route.exe", "bin\\netsh.exe", "./wg", "C:route.exe", "", ".exe"})
    EXPECT_EQ(zt::windowsCommandPath(p, kFolders), "") << p;
}

TEST(WindowsCommandPath, AnUnknownFolderStartsNothing) {
  EXPECT_EQ(zt::windowsCommandPath("netsh", {"", "C:\\Program Files"}), "");
  EXPECT_EQ(zt::windowsCommandPath("wg", {"C:\\Windows\\system32", ""}), "");
  // A trailing backslash is not doubled, and the empty second folder does not matter to a command
  // that lives in the first.
  EXPECT_EQ(zt::windowsCommandPath("route", {"C:\\Windows\\system32\\", ""}), "C:\\Windows\\system32\\route.exe");
}

}  // namespace
