// The engine log: its file's rights and rotation, the level a dashboard can change, and what a
// connection leaves in it at the usual level.
#include "engine/loghub.h"

#include <corvex/engine.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "servers.h"

namespace corvex {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own. The process id keeps parallel test processes
// apart and the counter keeps tests within one process apart; the directory is removed again
// afterwards.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("corvex-log-{}-{}", ::getpid(), counter_++);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "zt-core-corvex.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static unsigned Mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the nine permission bits and drops the file type, so the result compares directly with
    // 0600.
    return st.st_mode & 0777;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Fill(const std::string& p, std::uintmax_t size, char c) {
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // size on disk is final when the next line runs.
    std::ofstream(p, std::ios::binary) << std::string(size, c);
  }
  LogOptions Options(const std::string& level = "info") const {
    LogOptions o;
    o.level = level;
    o.output = path_;
    // Without timestamps a test can compare the file's whole content.
    o.timestamp = false;
    return o;
  }

  static inline int counter_ = 0;
  fs::path dir_;
  std::string path_;
};

TEST_F(LogFile, IsReadableByItsOwnerAlone) {
  ::umask(022);
  // Under a umask of 022 a plainly created file would end up 0644, so 0600 here shows that the log
  // narrows the rights itself.
  LogHub hub;
  ASSERT_TRUE(hub.Configure(Options(), nullptr));
  hub.Log(LogLevel::kInfo, "hello");
  hub.Close();
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(Read(path_), "info hello\n");

  // A file an older engine left world-readable is narrowed when opened again.
  fs::permissions(path_, fs::perms(0644), fs::perm_options::replace);
  LogHub again;
  ASSERT_TRUE(again.Configure(Options(), nullptr));
  again.Close();
  EXPECT_EQ(Mode(path_), 0600u);
}

TEST_F(LogFile, RotatesAtOpenAboveEightMebibytes) {
  // Three files with different letters and sizes make each move visible: 'n' goes to ".1", 'o'
  // goes to ".2", and 'x' drops out.
  Fill(path_, LogHub::kRotateAbove + 1024 * 1024, 'n');
  Fill(path_ + ".1", 10, 'o');
  Fill(path_ + ".2", 10, 'x');
  {
    // The inner scope destroys the hub before the files are looked at.
    LogHub hub;
    ASSERT_TRUE(hub.Configure(Options(), nullptr));
    hub.Log(LogLevel::kWarn, "fresh");
  }
  EXPECT_EQ(Read(path_), "warning fresh\n");
  EXPECT_EQ(fs::file_size(path_ + ".1"), LogHub::kRotateAbove + 1024 * 1024);
  EXPECT_EQ(Read(path_ + ".2"), std::string(10, 'o'));  // the old ".2" is gone
  EXPECT_FALSE(fs::exists(path_ + ".3"));

  // Exactly at the limit nothing moves.
  Fill(path_, LogHub::kRotateAbove, 'e');
  // Removes what the first half left behind, or the check below for a missing ".1" would fail.
  fs::remove(path_ + ".1");
  {
    LogHub hub;
    ASSERT_TRUE(hub.Configure(Options(), nullptr));
  }
  EXPECT_EQ(fs::file_size(path_), LogHub::kRotateAbove);
  EXPECT_FALSE(fs::exists(path_ + ".1"));
}

TEST_F(LogFile, LevelChangesWhileRunning) {
  LogHub hub;
  ASSERT_TRUE(hub.Configure(Options("info"), nullptr));
  EXPECT_EQ(hub.LevelName(), "info");
  hub.Log(LogLevel::kDebug, "hidden");
  EXPECT_TRUE(hub.SetLevel("debug"));
  hub.Log(LogLevel::kDebug, "shown");
  EXPECT_TRUE(hub.SetLevel("silent"));
  EXPECT_EQ(hub.LevelName(), "silent");
  // Silent holds back errors too, not just the lower levels.
  hub.Log(LogLevel::kError, "silenced");
  EXPECT_FALSE(hub.SetLevel("loud"));
  EXPECT_EQ(hub.LevelName(), "silent");  // unchanged by a name it does not know
  EXPECT_TRUE(hub.SetLevel("warning"));
  EXPECT_EQ(hub.LevelName(), "warning");
  hub.Log(LogLevel::kInfo, "quiet");
  hub.Log(LogLevel::kWarn, "loud enough");
  hub.Close();
  // Of five lines logged, the two that passed the level in force at that moment remain, so a level
  // change works at once and does not bring back earlier lines.
  EXPECT_EQ(Read(path_), "debug shown\nwarning loud enough\n");
}

// At the usual level the file says that the engine ran, not where every connection went.
TEST_F(LogFile, ConnectionsAreDebugLines) {
  testing::HttpServer http;
  for (const char* level : {"info", "debug"}) {
    // Each round must read its own lines, not those of the round before.
    fs::remove(path_);
    uint16_t port = testing::FreePort();
    std::string doc =
        fmt::format(R"({{"log":{{"level":"{}","output":"{}","timestamp":false}},)"
                    R"("inbounds":[{{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":{}}}],)"
                    R"("outbounds":[{{"type":"direct","tag":"direct"}}]}})",
                    level, path_, port);
    static Registry reg = DefaultRegistry();
    auto o = ParseOptions(reg, doc);
    ASSERT_TRUE(o.ok()) << o.error().message;
    auto e = Engine::Create(reg, std::move(o.value()));
    ASSERT_TRUE(e.ok()) << e.error().message;
    ASSERT_TRUE(e.value()->Start().ok());
    auto r = testing::RunCommand(
        fmt::format("curl -s --max-time 10 -x http://127.0.0.1:{} http://127.0.0.1:{}/secret-path", port, http.port()));
    // Proves the connection really took place; otherwise the missing destination at level info
    // would show nothing.
    EXPECT_EQ(r.output, "hello from /secret-path");
    e.value()->Close();
    std::string text = Read(path_);
    EXPECT_NE(text.find("corvex started"), std::string::npos) << text;
    // Searches for the HTTP server's address, which differs from the proxy's own listen address by
    // its port.
    std::string dest = fmt::format("127.0.0.1:{}", http.port());
    if (std::string(level) == "info")
      EXPECT_EQ(text.find(dest), std::string::npos) << text;
    else
      EXPECT_NE(text.find(dest), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace corvex
