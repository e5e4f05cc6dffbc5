/*
 * Tests the log through its three outlets: a file in the run directory, standard error, and an
 * in-memory ring of recent lines. The log and the settings are shared by the whole process, so the
 * fixture closes the log and points runDir at an empty directory before a test calls logInit,
 * which opens and, if needed, rotates the file. The tests then send messages and compare what each
 * outlet kept. Exact ring counts rely on no line of an earlier test being left. Standard error is
 * mostly captured, both to check it and to keep bulk output away.
 */
#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "settings.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own run directory and a freshly opened log.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart, and the test name keeps
    // tests of one process apart.
    dir = fs::temp_directory_path() / ("zt-log-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Closing comes first because logInit on an open log keeps the file it has, which would still
    // be the one in the previous test's directory.
    zt::closeLog();
    zt::settings().runDir = dir;
  }
  void TearDown() override {
    zt::closeLog();
    fs::remove_all(dir);
  }
  fs::path logPath(const std::string& suffix = "") const { return dir / ("zt-server.log" + suffix); }
  // A file that can't be opened reads as an empty string.
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream is destroyed at the end of the statement, so the full size is on disk
  // before logInit looks at it.
  void writeSized(const fs::path& p, std::uintmax_t size, char fill) const {
    std::ofstream(p, std::ios::binary) << std::string(size, fill);
  }
  fs::path dir;
};

TEST_F(LogTest, FileIsCreatedOwnerOnly) {
  zt::logInit();
  struct stat st {};
  ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, RotationAtOpen) {
  struct Case {
    const char* name;
    std::uintmax_t size;
    bool gen1, gen2;  // generations present before the open
    bool rotated;     // expected: current file moved to .1
  };
  // The limit is 8 << 20 = 8388608 bytes, and only a larger file is rotated: exactly 8 MiB stays,
  // one byte more moves.
  const Case cases[] = {
      {"9MiB_fresh", 9u << 20, false, false, true},
      {"9MiB_with_gen1_and_gen2", 9u << 20, true, true, true},
      {"exactly_8MiB", 8u << 20, true, false, false},
      {"one_byte_over", (8u << 20) + 1, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this close, logInit would find the log open from the previous case and not look at
    // the new file.
    zt::closeLog();
    for (auto s : {"", ".1", ".2"}) fs::remove(logPath(s));
    writeSized(logPath(), c.size, 'c');
    if (c.gen1) writeSized(logPath(".1"), 10, '1');
    if (c.gen2) writeSized(logPath(".2"), 20, '2');
    zt::logInit();
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(logPath()), 0u);
      EXPECT_EQ(fs::file_size(logPath(".1")), c.size);
      if (c.gen1)
        EXPECT_EQ(read(logPath(".2")), std::string(10, '1'));  // old .1 replaced the old .2
      else
        EXPECT_EQ(fs::exists(logPath(".2")), c.gen2);
    } else {
      EXPECT_EQ(fs::file_size(logPath()), c.size);
      // This branch expects a .1 file, so a case that doesn't rotate must set gen1.
      EXPECT_EQ(read(logPath(".1")), std::string(10, '1'));
    }
  }
}

TEST_F(LogTest, LineFormatsOfFileStderrAndRing) {
  zt::logInit();
  ::testing::internal::CaptureStderr();
  // One message comes without a line feed and one with it; in the file and on standard error both
  // must end in exactly one.
  zt::logMsg("[WG] 监听 {} {}", "127.0.0.1:8090", 7);
  zt::logMsg("ends with newline\n");
  std::string err = ::testing::internal::GetCapturedStderr();

  const std::regex fileLine(R"(\[ZT\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string expectTail = " [WG] 监听 127.0.0.1:8090 7\n";
  for (const std::string& out : {err, read(logPath())}) {
    std::istringstream lines(out);
    std::string l1, l2;
    std::getline(lines, l1);
    std::getline(lines, l2);
    EXPECT_TRUE(std::regex_search(l1, fileLine)) << l1;
    EXPECT_NE(out.find(expectTail), std::string::npos) << out;
    EXPECT_EQ(out.find("newline\n\n"), std::string::npos) << "no second line feed";
    EXPECT_TRUE(out.ends_with("ends with newline\n"));
  }
  auto ring = zt::logLines();
  ASSERT_EQ(ring.size(), 2u);
  // The ring's lines differ from the file's: dashes in the date, no [ZT] mark, and no line feed
  // added to the message.
  EXPECT_TRUE(
      std::regex_match(ring[0], std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[WG\] 监听 127\.0\.0\.1:8090 7)")))
      << ring[0];
  EXPECT_TRUE(ring[1].ends_with(" ends with newline\n")) << "the ring keeps the message's line feed";
}

TEST_F(LogTest, RingKeepsLast800) {
  zt::logInit();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 801; i++) zt::logMsg("line {}", i);
  ::testing::internal::GetCapturedStderr();
  auto ring = zt::logLines();
  ASSERT_EQ(ring.size(), 800u);
  EXPECT_TRUE(ring.front().ends_with(" line 1"));
  EXPECT_TRUE(ring.back().ends_with(" line 800"));
}

TEST_F(LogTest, SecondInitKeepsFileAndRing) {
  zt::logInit();
  zt::logMsg("first");
  zt::logInit();
  zt::logMsg("second");
  ASSERT_EQ(zt::logLines().size(), 2u);
  std::string content = read(logPath());
  EXPECT_NE(content.find("first"), std::string::npos);
  EXPECT_NE(content.find("second"), std::string::npos);
}

TEST_F(LogTest, AfterCloseLinesReachRingButNotFile) {
  zt::logInit();
  zt::closeLog();
  ::testing::internal::CaptureStderr();
  zt::logMsg("after close");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("after close"), std::string::npos);
  EXPECT_EQ(read(logPath()).find("after close"), std::string::npos);
  ASSERT_EQ(zt::logLines().size(), 1u);
}

TEST_F(LogTest, UnopenableFileLeavesStderrAndRing) {
  // Neither directory exists, so the file can't be opened; logging must carry on without it.
  zt::settings().runDir = dir / "missing" / "dir";
  zt::logInit();
  ::testing::internal::CaptureStderr();
  zt::logMsg("still logged");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("still logged"), std::string::npos);
  EXPECT_EQ(zt::logLines().size(), 1u);
}

TEST_F(LogTest, FatalLinesSkipTheRing) {
  zt::logInit();
  ::testing::internal::CaptureStderr();
  zt::logFatal("致命错误: boom");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[ZT] "), std::string::npos);
  EXPECT_TRUE(zt::logLines().empty());
  EXPECT_NE(read(logPath()).find("致命错误: boom\n"), std::string::npos);
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  zt::logInit();
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; i++) zt::logMsg("writer {} {}", t, std::string(300, static_cast<char>('a' + t)));
    });
  for (auto& t : ts) t.join();
  ::testing::internal::GetCapturedStderr();
  std::istringstream in(read(logPath()));
  // One captured letter and 299 repeats of it make up the 300 that a writer sends, so a line
  // mixing two writers fails to match. Four writers with 200 lines each give the 800 counted
  // below.
  const std::regex whole(R"(\[ZT\] \S+ \S+ writer (\d) ([a-d])\2{299})");
  int n = 0;
  for (std::string l; std::getline(in, l); n++) ASSERT_TRUE(std::regex_match(l, whole)) << l;
  EXPECT_EQ(n, 800);
}

}  // namespace

namespace {

// Outside text (a node name, a service's error body, a request path) can neither forge a line of its own
// nor send terminal escapes, and one line stays bounded, in the file and in the ring alike.
TEST_F(LogTest, OutsideTextIsEscapedAndBounded) {
  zt::logInit();
  zt::logMsg("节点: {}", "Tokyo\n[ZT] 2027/01/01 00:00:00 [REPAIR] 网络已修复\x1b[2J\r");
  // The last character lies beyond the cut, so the line must end in the truncation mark instead.
  zt::logMsg("服务答复: {}", std::string(100000, 'x') + "尾");
  zt::logMsg("末尾换行保留\n");
  auto lines = zt::logLines();
  ASSERT_GE(lines.size(), 3u);
  const std::string& forged = lines[lines.size() - 3];
  // Each control character turns into four visible ones, such as \x0a for a line feed. Only a line
  // feed at the very end of a message stays as it is.
  EXPECT_NE(forged.find("Tokyo\\x0a[ZT] 2027/01/01 00:00:00 [REPAIR] 网络已修复\\x1b[2J\\x0d"), std::string::npos)
      << forged;
  EXPECT_LT(lines[lines.size() - 2].size(), 1200u);
  EXPECT_TRUE(lines[lines.size() - 2].ends_with("…(截断)"));
  EXPECT_TRUE(lines.back().ends_with("末尾换行保留\n"));
  zt::closeLog();
  std::string text = read(logPath());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << "one line per message";
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// A long run rotates the file as it passes 8 MiB, without waiting for the next start.
TEST_F(LogTest, RotatesBySizeWhileRunning) {
  // This small file is a marker: after one rotation it must be found, still 10 bytes long, as .2.
  // A second rotation would put a large file there.
  writeSized(logPath(".1"), 10, '1');
  zt::logInit();
  const std::string line(1000, 'y');
  // About 9.2 MB in all, which standard error of the test need not carry.
  int savedStderr = ::dup(2);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  // A line takes 25 bytes of prefix, 1000 of text and a line feed, 1026 in all. 9000 lines are
  // 9234000 bytes, enough to pass 8388608 once and leave well under 2 MiB in the new file.
  for (int i = 0; i < 9000; i++) zt::logMsg("{}", line);
  ::dup2(savedStderr, 2);
  ::close(savedStderr);
  ::close(null);
  EXPECT_TRUE(fs::exists(logPath(".1")));
  EXPECT_GT(fs::file_size(logPath(".1")), 8u << 19) << "the full generation was rotated";
  EXPECT_LE(fs::file_size(logPath(".1")), 8u << 20);
  EXPECT_EQ(fs::file_size(logPath(".2")), 10u) << "the older generation moved down";
  EXPECT_LT(fs::file_size(logPath()), 2u << 20);
  // Shows that writing goes on in the new file after the rotation.
  zt::logMsg("after");
  zt::closeLog();
  EXPECT_TRUE(read(logPath()).ends_with("after\n"));
}

}  // namespace
