// The owner helper and the engine's client of it, in one process: fdinfo parsing, the walk budget, the
// walk finding a socket of ours, and the Unix socket exchange with its peer check and bounds. That another
// uid's program is named through a helper holding only CAP_SYS_PTRACE is owner_privsep_test.sh's.
#include "platform/owner_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "serve.h"
#include "socket_owners.h"

namespace corvex::owner {
namespace {

using namespace std::chrono_literals;

TEST(OwnerFdInfo, ReadsTheMountAndInodeLines) {
  struct Case {
    std::string text;
    std::optional<FdInfo> want;
  };
  const Case cases[] = {
      {"pos:\t0\nflags:\t02000002\nmnt_id:\t8\nino:\t30949657\n", FdInfo{8, 30949657}},
      {"pos:\t0\nflags:\t0100000\nmnt_id:\t29\nino:\t1234\nlock:\t1: POSIX\n", FdInfo{29, 1234}},
      {"pos:\t0\nflags:\t02000002\nmnt_id:\t8\n", std::nullopt},  // a kernel too old to say ino
      {"pos:\t0\nino:\t5\n", std::nullopt},
      {"mnt_id:\t15\ninotify wd:1 ino:99 sdev:800001\n", std::nullopt},  // only a line's own key counts
      {"mnt_id:\tx\nino:\t5\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseFdInfo(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->mnt_id, c.want->mnt_id);
    EXPECT_EQ(got->ino, c.want->ino);
  }
}

TEST(OwnerWalkBudget, RefillsAtItsRateUpToItsBurst) {
  WalkBudget b(2, 3);
  auto t = WalkBudget::Clock::time_point{} + 100s;
  EXPECT_TRUE(b.Take(t));
  EXPECT_TRUE(b.Take(t));
  EXPECT_TRUE(b.Take(t));
  EXPECT_FALSE(b.Take(t));
  EXPECT_FALSE(b.Take(t + 400ms));  // 0.8 of a walk
  EXPECT_TRUE(b.Take(t + 500ms));
  EXPECT_FALSE(b.Take(t + 500ms));
  t += 1h;  // a long quiet spell refills no more than the burst
  for (int i = 0; i < 3; i++) EXPECT_TRUE(b.Take(t));
  EXPECT_FALSE(b.Take(t));
}

uint64_t InodeOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

TEST(OwnerWalk, FindsTheProcessHoldingASocket) {
  auto mnt = SockfsMountId();
  ASSERT_TRUE(mnt) << "no mnt_id in /proc/self/fdinfo";
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  SocketOwners owners(*mnt, WalkBudget(0, 1));  // one walk in all
  auto found = owners.Find({InodeOf(s), ::getuid()});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(found->exe_path, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(owners.Find({InodeOf(s), ::getuid()})) << "a remembered owner is found again";
  // With the budget spent, a new socket of the last owner is still found: it is asked before any walk.
  int s2 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_TRUE(owners.Find({InodeOf(s2), ::getuid()}));
  ::close(s2);
  uint64_t gone = InodeOf(s);
  ::close(s);
  EXPECT_FALSE(owners.Find({gone, ::getuid()}));
}

TEST(OwnerWalk, AFilesInodeIsNoSocketsEvenWhereTheNumbersMeet) {
  auto mnt = SockfsMountId();
  ASSERT_TRUE(mnt);
  int f = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  SocketOwners owners(*mnt);
  EXPECT_FALSE(owners.Find({InodeOf(f), ::getuid()}));
  ::close(f);
}

// A helper on a socket of a temporary folder, served on a thread until the test ends.
class HelperServer {
 public:
  HelperServer(uint32_t allowed_uid, Answerer answer)
      : dir_(std::filesystem::temp_directory_path() /
             ("owner-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    std::filesystem::create_directories(dir_);
    std::string error;
    fd_ = Listen(path(), &error);
    EXPECT_GE(fd_, 0) << error;
    thread_ = std::thread([this, allowed_uid, answer] { Serve(fd_, allowed_uid, answer); });
  }
  ~HelperServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept, which then fails for good
    thread_.join();
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  std::string path() const { return (dir_ / "socket").string(); }

 private:
  static inline std::atomic<int> counter_{0};
  std::filesystem::path dir_;
  int fd_ = -1;
  std::thread thread_;
};

TEST(OwnerHelperExchange, TheAllowedUidGetsAnswersThatAreRemembered) {
  std::atomic<int> asked{0};
  const auto me = static_cast<uint32_t>(::getpid());
  HelperServer server(::getuid(), [&](const OwnerRequest& r) -> std::optional<OwnerAnswer> {
    ++asked;
    if (r.inode == 77 && r.uid == 1234) return OwnerAnswer{me, "/opt/games/game.bin"};
    return std::nullopt;
  });
  OwnerHelper helper(server.path());
  auto a = helper.Find(77, 1234);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pid, me);
  EXPECT_EQ(a->exe_path, "/opt/games/game.bin");
  EXPECT_TRUE(helper.Find(77, 1234));
  EXPECT_EQ(asked.load(), 1) << "an answer whose process lives is not asked for again";
  EXPECT_FALSE(helper.Find(78, 1234));
  EXPECT_FALSE(helper.Find(78, 1234));
  EXPECT_EQ(asked.load(), 3) << "no owner is no answer to remember";
}

TEST(OwnerHelperExchange, AnotherUidIsRefusedBeforeItsRequestIsRead) {
  std::atomic<int> asked{0};
  HelperServer server(::getuid() + 1, [&](const OwnerRequest&) -> std::optional<OwnerAnswer> {
    ++asked;
    return OwnerAnswer{1, "/sbin/init"};
  });
  OwnerHelper helper(server.path());
  EXPECT_FALSE(helper.Find(77, 0));
  EXPECT_EQ(asked.load(), 0);
}

// Sends `request` as one message on a new connection; the answer, or nullopt when the helper closed.
std::optional<std::string> Exchange(const std::string& path, const std::string& request) {
  int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(s, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char buf[256];
  ssize_t n = ::recv(s, buf, sizeof buf, 0);
  ::close(s);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

TEST(OwnerHelperExchange, MalformedAndOversizedRequestsAreClosedUnanswered) {
  std::atomic<int> asked{0};
  HelperServer server(::getuid(), [&](const OwnerRequest&) -> std::optional<OwnerAnswer> {
    ++asked;
    return std::nullopt;
  });
  EXPECT_EQ(Exchange(server.path(), "5 0"), "-");
  EXPECT_EQ(Exchange(server.path(), "5 x"), std::nullopt);
  EXPECT_EQ(Exchange(server.path(), "5 " + std::string(kOwnerRequestMax, '1')), std::nullopt);
  EXPECT_EQ(asked.load(), 1);
}

TEST(OwnerHelperExchange, AnAbsentHelperIsNoAnswer) {
  OwnerHelper helper("/nonexistent/owner.socket");
  EXPECT_FALSE(helper.Find(77, 0));
  OwnerHelper too_long(std::string(200, 'x'));
  EXPECT_FALSE(too_long.Find(77, 0));
}

}  // namespace
}  // namespace corvex::owner
