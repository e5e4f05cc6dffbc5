#include "bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <chrono>
#include <thread>

#include "http.h"
#include "platform/peer.h"
#include "probes.h"
#include "test_env.h"
#include "test_http_server.h"

using deskcore_test::DataDirTest;
using testing_http::Reply;
using testing_http::Request;
using testing_http::Server;

namespace {

// Text that is not a JSON object gives an empty object, so a malformed request body shows up as a
// failed comparison.
QJsonObject json_of(const std::string& body) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
}

class Bridge : public DataDirTest {
 protected:
  // The variable has to be set before the reload. The server must stay alive for as long as the
  // test makes calls.
  void point_at(const Server& s) {
    env.set("ZDESK_API", QString::fromStdString(s.base()));
    desk::reload_settings();
  }
};

TEST_F(Bridge, GetAndPostDecodeTheAnswer) {
  // A GET gets a fixed object and anything else gets its own body back, so the result of api_post
  // shows both what was sent and how the reply was decoded.
  Server s([](const Request& r) { return Reply{200, r.method == "GET" ? R"({"success":true,"a":1})" : r.body}; });
  point_at(s);
  EXPECT_EQ(desk::api_get("/api/status"), (QJsonObject{{"success", true}, {"a", 1}}));
  EXPECT_EQ(desk::api_post("/api/repair"), QJsonObject{}) << "no body is an empty object";
  // The character has to survive encoding in the request and decoding from the echo.
  EXPECT_EQ(desk::api_post("/api/x", QJsonObject{{"k", "鍵"}}), (QJsonObject{{"k", "鍵"}}));
  auto reqs = s.requests();
  // The size is asserted first because the indexing below would run past the end if a call had
  // sent nothing.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/status");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
}

TEST_F(Bridge, EveryFailureBecomesAFailureAnswer) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error_part;
  };
  const Case cases[] = {
      {"http error", Reply{500, R"({"success":true})"}, "500"},
      {"not json", Reply{200, "<html>oops</html>"}, "JSON"},
      {"json array", Reply{200, "[1,2]"}, "JSON"},
      {"nothing", Reply{200, "", 0, true}, ""},
      {"hang", Reply{200, "{}", 10000}, "后端服务响应超时"},
  };
  for (const auto& c : cases) {
    Server s([&](const Request&) { return c.reply; });
    point_at(s);
    auto start = std::chrono::steady_clock::now();
    QJsonObject ans = desk::api_get("/api/status", 0.5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(ans.value("success"), false) << c.name;
    EXPECT_FALSE(ans.value("error").toString().isEmpty()) << c.name;
    EXPECT_TRUE(ans.value("error").toString().contains(c.error_part))
        << c.name << ": " << ans.value("error").toString().toStdString();
    EXPECT_EQ(ans.keys(), (QStringList{"error", "success"})) << c.name;
  }
  env.set("ZDESK_API", QString("http://127.0.0.1:%1").arg(testing_http::unused_port()));
  desk::reload_settings();
  QJsonObject refused = desk::api_post("/api/stop");
  EXPECT_EQ(refused.value("success"), false);
  EXPECT_EQ(refused.value("error"), "无法连接后端服务 (ZintrailServer 未运行?)");
}

TEST_F(Bridge, ConnectSendsOnlyWhatItHasAndKeepsTheNode) {
  Reply answer{200,
               R"({"success":true,"message":"ok","node":{"name":"Tokyo","region":"jp","endpoint":"1.2.3.4:51820"}})"};
  Server s([&](const Request&) { return answer; });
  point_at(s);
  desk::ApiClient client;
  auto [ok, msg] = client.connect("split");
  EXPECT_TRUE(ok);
  EXPECT_EQ(msg, "ok");
  EXPECT_EQ(json_of(s.requests()[0].body), (QJsonObject{{"mode", "split"}}));
  EXPECT_EQ(s.requests()[0].target, "/api/start");
  EXPECT_EQ(client.node_info.value("name"), "Tokyo");

  QJsonArray games{QJsonObject{{"process", "Game.exe"}, {"ports", QJsonArray{"tcp:1"}}}};
  answer = Reply{200, R"({"success":false,"error":"boom","message":"ignored","node":"Tokyo"})"};
  auto [ok2, msg2] = client.connect("full", "tok-connect-1", games);
  EXPECT_FALSE(ok2);
  EXPECT_EQ(msg2, "boom");
  EXPECT_EQ(json_of(s.requests()[1].body),
            (QJsonObject{{"mode", "full"}, {"token", "tok-connect-1"}, {"games", games}}));
  EXPECT_TRUE(client.node_info.isEmpty()) << "a node that is not an object leaves it empty";

  answer = Reply{200, R"({"success":true,"node":{"name":"X"}})"};
  client.connect("split");
  answer = Reply{200, R"({"success":true})"};
  EXPECT_TRUE(client.disconnect());
  EXPECT_TRUE(client.node_info.isEmpty());
  EXPECT_EQ(s.requests().back().target, "/api/stop");
  EXPECT_EQ(s.requests().back().body, "{}");
  answer = Reply{503, R"({"success":true})"};
  EXPECT_FALSE(client.disconnect());
  EXPECT_EQ(client.connect("split"), (std::pair<bool, QString>{false, "后端服务出错: HTTP 503"}));
}

TEST_F(Bridge, CheckCorvex) {
  struct Case {
    Reply reply;
    bool expected;
  };
  // Only a JSON true counts: a missing field and the string "yes" both give false, and with status
  // 500 the body's true is ignored.
  const Case cases[] = {{Reply{200, R"({"success":true,"corvex":true})"}, true},
                        {Reply{200, R"({"success":true})"}, false},
                        {Reply{200, R"({"corvex":"yes"})"}, false},
                        {Reply{500, R"({"corvex":true})"}, false}};
  for (const auto& c : cases) {
    Server s([&](const Request&) { return c.reply; });
    point_at(s);
    EXPECT_EQ(desk::check_corvex(), c.expected) << c.reply.body;
  }
}

// A fake backend executable that records how it was started.
QString write_fake_backend(const QString& dir, const QString& marker, int leaked_fd) {
  // The path returned here is both the file written and the program a test hands to
  // ensure_backend_with.
  QString path = dir + "/ZintrailServer";
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  // Notes where the three standard streams lead and whether the given descriptor is open in the
  // new process. QString::arg replaces %1 and %2 only, so printf's %s stays. The result is written
  // under a temporary name and then renamed, so a test that waits for the marker cannot read half
  // of it.
  f.write(QString("#!/bin/sh\n"
                  "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2)\n"
                  "if [ -e /proc/$$/fd/%1 ]; then d=leaked; else d=closed; fi\n"
                  "printf '%s\\n%s\\n%s\\n%s\\n' \"$a\" \"$b\" \"$c\" \"$d\" > '%2.tmp'\n"
                  "mv '%2.tmp' '%2'\n")
              .arg(leaked_fd)
              .arg(marker)
              .toUtf8());
  // Must be closed before the script is run: Linux refuses to execute a file that is still open
  // for writing.
  f.close();
  f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
  return path;
}

bool wait_for_file(const QString& path, int ms) {
  // Polls every 20 ms, so 5000 ms means at most 250 rounds. The check after the loop catches a
  // file that appears during the last sleep.
  for (int i = 0; i < ms / 20; ++i) {
    if (QFile::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return QFile::exists(path);
}

TEST_F(Bridge, EnsureBackendStartsOneOnlyWhenTheProbeFails) {
  int leaked = open("/dev/null", O_RDONLY);  // inheritable on purpose
  // Numbers 0 to 2 are the standard streams, which the script reports on separately.
  ASSERT_GE(leaked, 3);
  QString marker = tmp.path() + "/started";
  QString exe = write_fake_backend(tmp.path(), marker, leaked);

  // Status 200 is enough to count as running; the probe does not ask for JSON.
  Server healthy([](const Request&) { return Reply{200, "not even json"}; });
  EXPECT_FALSE(desk::ensure_backend_with(QString::fromStdString(healthy.base()) + "/api/status", exe));

  Server sick([](const Request&) { return Reply{500, "{}"}; });
  EXPECT_TRUE(desk::ensure_backend_with(QString::fromStdString(sick.base()) + "/api/status", exe));
  ASSERT_TRUE(wait_for_file(marker, 5000));
  QFile f(marker);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // A started backend gets /dev/null for all three streams and does not inherit the client's open
  // descriptor, which it would otherwise keep open for as long as it runs.
  EXPECT_EQ(QString::fromUtf8(f.readAll()), "/dev/null\n/dev/null\n/dev/null\nclosed\n");
  close(leaked);

  // Without this, the later wait would succeed at once on the marker of the first start.
  QFile::remove(marker);
  QString down = QString("http://127.0.0.1:%1/api/status").arg(testing_http::unused_port());
  EXPECT_TRUE(desk::ensure_backend_with(down, exe));
  EXPECT_TRUE(wait_for_file(marker, 5000));
  EXPECT_FALSE(desk::ensure_backend_with(down, std::nullopt)) << "no executable: nothing to start";
}

TEST_F(Bridge, EnsureBackendGivesUpOnAHangingProbeInTime) {
  Server hanging([](const Request&) { return Reply{200, "{}", 10000}; });
  auto start = std::chrono::steady_clock::now();
  // With no executable nothing can be started, so the measured time is that of the probe alone. It
  // has to end before the 10 s delay of the server.
  EXPECT_FALSE(desk::ensure_backend_with(QString::fromStdString(hanging.base()) + "/api/status", std::nullopt));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(Bridge, BackendExecutableCandidates) {
  // Creates an empty file without setting an execute bit, so a candidate is found by being a file,
  // not by being runnable.
  auto touch = [](const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
  };
  QString root = tmp.path();
  touch(root + "/plain/zintrail-desk");
  EXPECT_FALSE(desk::_backend_exe_path(root + "/plain/zintrail-desk"));
  touch(root + "/plain/ZintrailServer");
  EXPECT_EQ(desk::_backend_exe_path(root + "/plain/zintrail-desk"), root + "/plain/ZintrailServer");

  // From here the candidates are added from the lowest rank to the highest: MacOS,
  // Resources/_internal, Resources, then Contents. Earlier files stay in place, so each result
  // shows that the new one takes precedence.
  QString macos = root + "/Z.app/Contents/MacOS";
  touch(macos + "/zintrail-desk");
  QDir().mkpath(root + "/Z.app/Contents/ZintrailServer");  // a directory is no candidate
  touch(macos + "/ZintrailServer");
  EXPECT_EQ(desk::_backend_exe_path(macos + "/zintrail-desk"), macos + "/ZintrailServer");
  touch(root + "/Z.app/Contents/Resources/_internal/ZintrailServer");
  EXPECT_EQ(desk::_backend_exe_path(macos + "/zintrail-desk"),
            root + "/Z.app/Contents/Resources/_internal/ZintrailServer");
  touch(root + "/Z.app/Contents/Resources/ZintrailServer");
  EXPECT_EQ(desk::_backend_exe_path(macos + "/zintrail-desk"), root + "/Z.app/Contents/Resources/ZintrailServer");
  // The directory has to go first, because a file cannot be created under a name that it occupies.
  QDir(root + "/Z.app/Contents/ZintrailServer").removeRecursively();
  touch(root + "/Z.app/Contents/ZintrailServer");
  EXPECT_EQ(desk::_backend_exe_path(macos + "/zintrail-desk"), root + "/Z.app/Contents/ZintrailServer");
}

// The Linux package puts the client in bin/ and the backend in lib/zintrail/; a backend beside the client (the
// build tree) still wins, and only the installed one gets a run directory of the user's.
TEST_F(Bridge, InstalledBackendIsFoundAndGetsAUserRunDirectory) {
  auto touch = [](const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
  };
  const QString prefix = tmp.path() + "/usr";
  const QString client = prefix + "/bin/zintrail-desk";
  const QString installed = prefix + "/lib/zintrail/ZintrailServer";
  touch(client);
  EXPECT_FALSE(desk::_backend_exe_path(client));
  touch(installed);
  EXPECT_EQ(desk::_backend_exe_path(client), installed);
  // The installed location may not be writable for the user, so the backend is told to keep its
  // files below the client's data directory.
  EXPECT_EQ(desk::backend_args(installed, client), (QStringList{"-root", data_dir() + "/backend"}));

  // The copy in lib/zintrail is still there, so this tests which of the two is preferred.
  touch(prefix + "/bin/ZintrailServer");
  EXPECT_EQ(desk::_backend_exe_path(client), prefix + "/bin/ZintrailServer");
  EXPECT_TRUE(desk::backend_args(prefix + "/bin/ZintrailServer", client).isEmpty()) << "beside: no arguments";
}

TEST_F(Bridge, EnsureBackendPassesTheArgumentsAndMakesTheRunDirectory) {
  const QString marker = tmp.path() + "/args";
  const QString exe = tmp.path() + "/ZintrailServer";
  QFile f(exe);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // The script checks its second argument at the moment it runs, so the directory has to exist
  // before the process starts. It writes the first argument, the second and then made or missing.
  f.write(QString("#!/bin/sh\n[ -d \"$2\" ] && d=made || d=missing\n"
                  "printf '%s %s %s' \"$1\" \"$2\" $d > '%1.tmp'; mv '%1.tmp' '%1'\n")
              .arg(marker)
              .toUtf8());
  f.close();
  f.setPermissions(f.permissions() | QFileDevice::ExeOwner);

  // The test never creates this directory, so "made" in the marker can only come from
  // ensure_backend_with.
  const QString run_dir = data_dir() + "/backend";
  QString down = QString("http://127.0.0.1:%1/api/status").arg(testing_http::unused_port());
  EXPECT_TRUE(desk::ensure_backend_with(down, exe, {"-root", run_dir}));
  ASSERT_TRUE(wait_for_file(marker, 5000));
  QFile m(marker);
  ASSERT_TRUE(m.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(m.readAll()), "-root " + run_dir + " made");
}

TEST_F(Bridge, RunHiddenAndAdminOffWindows) {
  // Even a command that would succeed gives a false result on this platform, so callers cannot
  // read it as proof that the command failed.
  EXPECT_FALSE(desk::run_hidden({"true"}));
  EXPECT_FALSE(desk::run_hidden({"echo", "x"}, 5.0, 0u));
  EXPECT_FALSE(desk::is_admin());
}

}  // namespace

namespace {

TEST_F(Bridge, RequestsIgnoreProxiesNamedByTheEnvironment) {
  // Plays the proxy that the environment names. Its answer differs in "via", and its list of
  // requests shows whether it was contacted at all.
  Server trap([](const Request&) { return Reply{200, R"({"success":true,"via":"proxy"})"}; });
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    env.set(var, QString::fromStdString(trap.base()));
  // An exemption inherited from the surrounding environment could keep requests off the proxy and
  // let the test pass for the wrong reason.
  env.unset("NO_PROXY");
  env.unset("no_proxy");
  Server backend([](const Request&) { return Reply{200, R"({"success":true,"via":"direct"})"}; });
  env.set("ZDESK_API", QString::fromStdString(backend.base()));
  desk::reload_settings();
  EXPECT_EQ(desk::api_get("/api/status").value("via"), "direct");
  EXPECT_TRUE(trap.requests().empty());

  // After the start-up switch the one deliberate proxy still works.
  env.set("NO_PROXY", "");
  desk::use_direct_connections();
  Server target([](const Request&) { return Reply{204, ""}; });
  Server proxy(Server::forward_proxy);
  // The proxy variables still name the trap at this point, so one request at the given proxy and
  // none at the trap shows that the explicit choice is used.
  EXPECT_TRUE(desk::proxy_request_delay_via(QString::fromStdString(proxy.base()),
                                            QString::fromStdString(target.base()) + "/", 4));
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(trap.requests().empty());
}

}  // namespace

namespace {

// A listener of another account on loopback, in a child process: it counts the bytes it is sent.
class ForeignListener {
 public:
  explicit ForeignListener(uid_t uid) {
    int ports[2], counts[2];
    if (::pipe(ports) != 0 || ::pipe(counts) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) serve(uid, ports[1], counts[1]);
    ::close(ports[1]);
    ::close(counts[1]);
    if (::read(ports[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ports[0]);
    counts_ = counts[0];
  }
  ~ForeignListener() {
    if (pid_ > 0) ::kill(pid_, SIGKILL), ::waitpid(pid_, nullptr, 0);
    if (counts_ >= 0) ::close(counts_);
  }
  int port() const { return port_; }
  // Bytes the first connection carried before its peer closed it; -1 when none came.
  long bytes_received() {
    long n = -1;
    return ::read(counts_, &n, sizeof n) == sizeof n ? n : -1;
  }

 private:
  [[noreturn]] static void serve(uid_t uid, int port_out, int count_out) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    int fd = -1;
    // The socket is made after the change of account: a socket belongs to whoever made it.
    if (::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0 &&
        (fd = ::socket(AF_INET, SOCK_STREAM, 0)) >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(fd, 4) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    if (::write(port_out, &port, sizeof port) != sizeof port || port == 0) ::_exit(1);
    int c = ::accept(fd, nullptr, nullptr);
    long total = 0;
    char buf[4096];
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) total += n;
    if (::write(count_out, &total, sizeof total) != sizeof total) ::_exit(1);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int counts_ = -1;
};

// A backend port held by another account (one that took it while no backend ran) hears nothing, not
// even the request line, and the start fails with a text that says so.
TEST_F(Bridge, ListenerOfAnotherAccountIsSentNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another uid needs root to start";
  ForeignListener foreign(65534);
  ASSERT_NE(foreign.port(), 0);
  env.set("ZDESK_API", QString("http://127.0.0.1:%1").arg(foreign.port()));
  desk::reload_settings();
  desk::ApiClient api;
  auto [ok, text] = api.connect("split", "zt-secret-token");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(text.contains("uid 65534")) << text.toStdString();
  EXPECT_TRUE(text.contains("未发送任何请求")) << text.toStdString();
  EXPECT_EQ(foreign.bytes_received(), 0);
}

// The owners the client trusts, as each platform's lookup reports them (the seam's fake).
TEST_F(Bridge, OnlyRootTheServiceOrTheUserHearTheClient) {
  struct Case {
    const char* what;
    std::optional<zt::PeerAccount> owner;
    bool trusted;
  };
  const Case cases[] = {
      {"root", zt::PeerAccount{.name = "uid 0 (root)", .admin = true}, true},
      {"the service's account", zt::PeerAccount{.name = "uid 990 (zintrail)", .service = true}, true},
      {"this user", zt::PeerAccount{.name = "uid 1000 (alice)", .self = true}, true},
      {"an operator, not us", zt::PeerAccount{.name = "uid 1001 (bob)", .operatorMember = true}, false},
      {"windows SYSTEM", zt::PeerAccount{.name = "NT AUTHORITY\\SYSTEM", .admin = true}, true},
      {"windows another user", zt::PeerAccount{.name = "PC\\bob"}, false},
      {"unknown", std::nullopt, false},
  };
  Server s([](const Request&) { return Reply{200, R"({"success":true})"}; });
  point_at(s);
  zt::peerLookupFn real = zt::peerLookupSlot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zt::peerLookupSlot() = [&](const zt::TcpEnds&) { return zt::PeerLookup{c.owner, "lookup failed"}; };
    EXPECT_EQ(desk::api_post("/api/stop").value("success").toBool(), c.trusted);
  }
  zt::peerLookupSlot() = real;
  EXPECT_EQ(s.requests().size(), 4u);
}

}  // namespace
