// Routing by the process that owns the client socket, with real child processes (curl, python3)
// connecting through the mixed inbound; and the owner lookup itself against real sockets.
#include "platform/process_lookup.h"

#include <arpa/inet.h>
#include <corvex/engine.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "servers.h"

extern char** environ;

namespace corvex {
namespace {

using testing::RunCommand;

std::string Curl(uint16_t proxy, const std::string& url) {
  return RunCommand(fmt::format("curl -s --max-time 10 -x http://127.0.0.1:{} {}", proxy, url)).output;
}

std::string Python(uint16_t proxy, const std::string& url) {
  return RunCommand(fmt::format("python3 -c \"import urllib.request as u; "
                                "o=u.build_opener(u.ProxyHandler({{'http':'http://127.0.0.1:{}'}})); "
                                "print(o.open('{}',timeout=10).read().decode(),end='')\" 2>/dev/null",
                                proxy, url))
      .output;
}

struct Case {
  const char* name;
  std::string rule;  // the reject rule, with {port} for the target server's port
  bool curl_passes, python_passes;
};

TEST(ProcessRouting, RulesSeeTheClientProcess) {
  if (RunCommand("command -v python3").exit_code != 0) GTEST_SKIP() << "python3 not installed";
  testing::HttpServer http;
  const Case cases[] = {
      {"process_name", R"({"process_name":["curl"],"action":"reject"})", false, true},
      {"process_path_regex", R"({"process_path_regex":"/python3[^/]*$","action":"reject"})", true, false},
      {"port_range", R"({"port_range":"{port}:{port}","network":"tcp","action":"reject"})", false, false},
      {"no match", R"({"process_name":["game.exe"],"action":"reject"})", true, true},
  };
  static Registry reg = DefaultRegistry();
  for (const auto& c : cases) {
    std::string rule = c.rule;
    for (auto pos = rule.find("{port}"); pos != std::string::npos; pos = rule.find("{port}"))
      rule.replace(pos, 6, std::to_string(http.port()));
    uint16_t port = testing::FreePort();
    auto o = ParseOptions(reg, testing::MixedDocument(port, R"("route":{"rules":[)" + rule + "]}"));
    ASSERT_TRUE(o.ok()) << o.error().message;
    auto e = Engine::Create(reg, std::move(o.value()));
    ASSERT_TRUE(e.ok());
    ASSERT_TRUE(e.value()->Start().ok());
    std::string url = fmt::format("http://127.0.0.1:{}/{}", http.port(), c.name[0]);
    std::string want = fmt::format("hello from /{}", c.name[0]);
    EXPECT_EQ(Curl(port, url) == want, c.curl_passes) << c.name;
    EXPECT_EQ(Python(port, url) == want, c.python_passes) << c.name;
  }
}

// --- Owner lookups against real sockets -----------------------------------------------------------

// A socket file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Endpoint {
  std::string ip;
  uint16_t port = 0;
};

Endpoint Decode(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return {buf, ntohs(a->sin_port)};
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return {buf, ntohs(a->sin6_port)};
}

Endpoint LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return Decode(ss);
}

sockaddr_storage Sockaddr(const std::string& ip, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    *len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    *len = sizeof *a;
  }
  return ss;
}

Fd Bound(int type, const std::string& ip, uint16_t port = 0, bool reuse = false) {
  // Close-on-exec: the children spawned below must not hold (and so own) our sockets too.
  Fd s(::socket(ip.find(':') == std::string::npos ? AF_INET : AF_INET6, type | SOCK_CLOEXEC, 0));
  int one = 1;
  if (reuse) ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len;
  auto ss = Sockaddr(ip, port, &len);
  EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << ip << " " << std::strerror(errno);
  return s;
}

Fd Listening(const std::string& ip) {
  Fd s = Bound(SOCK_STREAM, ip);
  ::listen(s.fd, 16);
  return s;
}

void Connect(int fd, const Endpoint& to) {
  socklen_t len;
  auto ss = Sockaddr(to.ip, to.port, &len);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
}

Fd Dialed(const Endpoint& to) {
  Fd s(::socket(to.ip.find(':') == std::string::npos ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Connect(s.fd, to);
  return s;
}

// A child that connects to `to` from bash's /dev/tcp and holds the connection until `hold` ends;
// `exe` is the program to run (a copy of bash under another name) and `argv0` what it calls itself.
struct Child {
  pid_t pid = -1;
  Fd accepted;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void SpawnChild(Child& c, const std::string& exe, const std::string& argv0, int listener, const std::string& script) {
  std::string cmd =
      "exec 3<>/dev/tcp/" + LocalOf(listener).ip + "/" + std::to_string(LocalOf(listener).port) + "; " + script;
  std::vector<char*> argv = {const_cast<char*>(argv0.c_str()), const_cast<char*>("-c"), cmd.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&c.pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  c.accepted = Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(c.accepted.fd, 0);
}

// The child's side of the accepted connection: its local address is our peer.
Endpoint PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return Decode(ss);
}

std::string CopyOfBash(const std::string& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  std::string to = dir + "/" + name;
  std::filesystem::copy_file("/bin/bash", to, std::filesystem::copy_options::overwrite_existing);
  return to;
}

struct OwnerCase {
  std::string name;
  SocketQuery query;
  std::optional<uint32_t> pid;  // nullopt: no owner must be found
  std::string process_name;     // "" when not checked
  std::string process_path;
};

void ExpectCases(ProcessLookup& lookup, const std::vector<OwnerCase>& cases) {
  for (const auto& c : cases) {
    auto info = lookup.Find(c.query);
    if (!c.pid) {
      EXPECT_FALSE(info.has_value()) << c.name << ": found pid " << info->pid;
      continue;
    }
    ASSERT_TRUE(info.has_value()) << c.name;
    EXPECT_EQ(info->pid, *c.pid) << c.name;
    if (!c.process_name.empty()) {
      EXPECT_EQ(info->name, c.process_name) << c.name;
    }
    if (!c.process_path.empty()) {
      EXPECT_EQ(info->path, c.process_path) << c.name;
    }
  }
}

SocketQuery Tcp(const Endpoint& local, const Endpoint& remote = {}) {
  return SocketQuery{true, local.ip, local.port, remote.ip, remote.port};
}
SocketQuery Udp(const Endpoint& local, const Endpoint& remote = {}) {
  return SocketQuery{false, local.ip, local.port, remote.ip, remote.port};
}

TEST(ProcessLookup, FindsTheOwnerOfRealSockets) {
  const auto self = static_cast<uint32_t>(::getpid());
  const std::string self_name = std::filesystem::read_symlink("/proc/self/exe").filename();
  Fd l4 = Listening("127.0.0.1"), l6 = Listening("::1");
  Fd c4 = Dialed(LocalOf(l4.fd)), c6 = Dialed(LocalOf(l6.fd));
  // A dual-stack socket talking IPv4 is known to the kernel by its mapped address.
  Fd dual = Dialed({"::ffff:127.0.0.1", LocalOf(l4.fd).port});
  Fd u4 = Bound(SOCK_DGRAM, "127.0.0.1"), u6 = Bound(SOCK_DGRAM, "::1"), uany = Bound(SOCK_DGRAM, "0.0.0.0");
  Fd uconn = Bound(SOCK_DGRAM, "127.0.0.1");
  Connect(uconn.fd, LocalOf(u4.fd));

  // TIME_WAIT sharing a port: the first connection from port P is closed by the client side (which
  // keeps the TIME_WAIT row); a second socket reuses P towards another listener.
  Fd lt = Listening("127.0.0.1");
  Fd first = Bound(SOCK_STREAM, "127.0.0.1", 0, true);  // the TIME_WAIT row may then be shared
  Connect(first.fd, LocalOf(lt.fd));
  Endpoint shared = LocalOf(first.fd);
  {
    Fd served(::accept4(lt.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ::shutdown(first.fd, SHUT_WR);
    char b;
    ASSERT_EQ(::read(served.fd, &b, 1), 0);
  }  // the server side closes: the client's side moves to TIME_WAIT once it closes too
  char b;
  ASSERT_EQ(::read(first.fd, &b, 1), 0);
  first = Fd();
  Fd other = Listening("127.0.0.1");
  Fd reused = Bound(SOCK_STREAM, "127.0.0.1", shared.port, true);
  Connect(reused.fd, LocalOf(other.fd));

  // Children with known names: bash itself, and a copy run the way Wine runs a Windows program.
  const std::string dir = ::testing::TempDir() + "/owner-" + std::to_string(::getpid());
  const std::string wine = CopyOfBash(dir, "wine64-preloader");
  Fd lc = Listening("127.0.0.1");
  Child named, windows, gone;
  SpawnChild(named, "/bin/bash", "bash", lc.fd, "read -t 20 <&3");
  SpawnChild(windows, wine, "C:\\Games\\Game.exe", lc.fd, "read -t 20 <&3");
  SpawnChild(gone, "/bin/bash", "bash", lc.fd, "exit 0");
  ::waitpid(gone.pid, nullptr, 0);
  gone.pid = -1;

  const std::vector<OwnerCase> cases = {
      {"tcp v4", Tcp(LocalOf(c4.fd)), self, self_name, ""},
      {"tcp v4 exact", Tcp(LocalOf(c4.fd), LocalOf(l4.fd)), self, "", ""},
      {"tcp v6", Tcp(LocalOf(c6.fd)), self, "", ""},
      {"tcp v6 exact", Tcp(LocalOf(c6.fd), LocalOf(l6.fd)), self, "", ""},
      {"tcp v4 over dual-stack socket", Tcp({"127.0.0.1", LocalOf(dual.fd).port}, LocalOf(l4.fd)), self, "", ""},
      {"udp v4", Udp(LocalOf(u4.fd)), self, "", ""},
      {"udp v4 exact", Udp(LocalOf(uconn.fd), LocalOf(u4.fd)), self, "", ""},
      {"udp v6", Udp(LocalOf(u6.fd)), self, "", ""},
      {"udp bound to any", Udp({"127.0.0.1", LocalOf(uany.fd).port}, {"127.0.0.1", 53}), self, "", ""},
      {"time-wait row shares the port", Tcp(shared), self, "", ""},
      {"time-wait row shares the port, exact", Tcp(shared, LocalOf(other.fd)), self, "", ""},
      {"only the time-wait row", Tcp(shared, LocalOf(lt.fd)), std::nullopt, "", ""},
      {"named child", Tcp(PeerOf(named.accepted.fd), LocalOf(lc.fd)), static_cast<uint32_t>(named.pid), "bash",
       "/usr/bin/bash"},
      {"windows program under wine", Tcp(PeerOf(windows.accepted.fd)), static_cast<uint32_t>(windows.pid), "Game.exe",
       "C:\\Games\\Game.exe"},
      {"exited process", Tcp(PeerOf(gone.accepted.fd), LocalOf(lc.fd)), std::nullopt, "", ""},
      {"no socket", Tcp({"127.0.0.1", 1}), std::nullopt, "", ""},
      {"not an address", Tcp({"localhost", 80}), std::nullopt, "", ""},
  };
  auto lookup = MakeProcessLookup();
  ExpectCases(*lookup, cases);
  ExpectCases(*lookup, cases);  // again, now from the index
  std::filesystem::remove_all(dir);
}

// One byte with room for one descriptor passed along with it (SCM_RIGHTS); not to be copied.
struct RightsMessage {
  char byte = 'x';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  RightsMessage() {
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
  }
};

// A socket held by this process and by a child is named as the walk names it (the most recent owner
// first, this process), both from the descriptors the recent owners' last connections had (although
// the child holds it at its one) and from the index afterwards.
TEST(ProcessLookup, ASharedSocketKeepsTheOwnerTheWalkNames) {
  Fd l4 = Listening("127.0.0.1");
  Fd childs = Dialed(LocalOf(l4.fd));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd to_child(pair[0]), in_child(pair[1]);
  const int slot = childs.fd;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // async-signal-safe calls only: puts the socket it is sent at `slot`, then waits
    RightsMessage r;
    if (::recvmsg(in_child.fd, &r.m, 0) != 1 || !CMSG_FIRSTHDR(&r.m)) ::_exit(1);
    int got;
    std::memcpy(&got, CMSG_DATA(CMSG_FIRSTHDR(&r.m)), sizeof got);
    ::dup2(got, slot);
    (void)!::write(in_child.fd, &r.byte, 1);
    (void)!::read(in_child.fd, &r.byte, 1);
    ::_exit(0);
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  const Endpoint childs_end = LocalOf(childs.fd);
  childs = Fd();  // from now on only the child holds it
  auto lookup = MakeProcessLookup();
  auto first = lookup->Find(Tcp(childs_end, LocalOf(l4.fd)));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->pid, static_cast<uint32_t>(child));  // the child is a recent owner, at `slot`

  Fd mine = Dialed(LocalOf(l4.fd));
  auto self = lookup->Find(Tcp(LocalOf(mine.fd), LocalOf(l4.fd)));  // now we are the most recent owner
  ASSERT_TRUE(self);
  ASSERT_EQ(self->pid, static_cast<uint32_t>(::getpid()));

  // A new socket of ours, shared: the child gets it at `slot`, we keep ours elsewhere.
  Fd shared = Dialed(LocalOf(l4.fd));
  RightsMessage r;
  cmsghdr* cm = CMSG_FIRSTHDR(&r.m);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &shared.fd, sizeof(int));
  ASSERT_EQ(::sendmsg(to_child.fd, &r.m, 0), 1);
  ASSERT_EQ(::read(to_child.fd, &r.byte, 1), 1);
  const SocketQuery q = Tcp(LocalOf(shared.fd), LocalOf(l4.fd));
  for (const char* how : {"remembered descriptors", "index"}) {
    auto got = lookup->Find(q);
    ASSERT_TRUE(got) << how;
    EXPECT_EQ(got->pid, static_cast<uint32_t>(::getpid())) << how;
  }
}

// Many threads asking at once, for sockets of this process and of a child, must all get the right
// owner (run under ThreadSanitizer in the sanitizer build).
TEST(ProcessLookupConcurrency, ParallelLookupsAgree) {
  Fd l4 = Listening("127.0.0.1");
  std::vector<Fd> mine;
  for (int i = 0; i < 16; ++i) mine.push_back(Dialed(LocalOf(l4.fd)));
  Fd lc = Listening("127.0.0.1");
  Child child;
  SpawnChild(child, "/bin/bash", "bash", lc.fd, "read -t 20 <&3");
  auto lookup = MakeProcessLookup();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        bool want_child = (i + t) % 4 == 0;
        Endpoint from = want_child ? PeerOf(child.accepted.fd) : LocalOf(mine[(i + t) % mine.size()].fd);
        auto info = lookup->Find(Tcp(from, LocalOf(want_child ? lc.fd : l4.fd)));
        uint32_t want = want_child ? static_cast<uint32_t>(child.pid) : static_cast<uint32_t>(::getpid());
        if (!info || info->pid != want) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace corvex
