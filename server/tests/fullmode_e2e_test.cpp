// Full mode on Linux end to end: a "desktop" network namespace joined to the relay's namespace by a veth
// pair, the local service stand-in and the real ZintrailServer running as root inside it. After a
// full-mode start, plain programs that know nothing of proxies are captured by the engine's TUN: curl
// reaches the relay's page through the tunnel (the game rule names curl and port 80), another destination
// goes direct, and a DNS query to a server that does not exist is answered by the engine. Stop, and
// repair or the next start after kill -9, leave the namespace's routes and rules as they were.
//
// The test thread itself enters the desktop namespace, so every child it starts (service, backend, curl)
// and every control call it makes lives there; the relay is made and removed from the host's namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "devservice_fixture.h"
#include "relay_fixture.h"
#include "server_process.h"

namespace {

using nlohmann::json;
using namespace zt::testing;
using zt::relay::CommandResult;
using zt::relay::Relay;
using zt::relay::RunCommand;

class DesktopNamespace {
 public:
  // Joins a new namespace to `relay`'s by a veth pair: the relay side gets .1, the desktop .2 and its
  // default route.
  explicit DesktopNamespace(const Relay& relay) {
    std::string id = std::to_string(::getpid());
    name_ = "ztd-" + id;
    relayNs_ = relay.Namespace();
    int n = ::getpid() % 250;
    relayIP_ = "10.201." + std::to_string(n) + ".1";
    desktopIP_ = "10.201." + std::to_string(n) + ".2";
    std::string d = "ip netns exec " + name_ + " ", r = "ip netns exec " + relayNs_ + " ";
    std::string vd = "ztdd" + id, vr = "ztdr" + id;
    ok_ = RunCommand("ip netns add " + name_ + " && ip link add " + vd + " type veth peer name " + vr +
                     " && ip link set " + vd + " netns " + name_ + " && ip link set " + vr + " netns " + relayNs_ +
                     " && " + d + "ip link set lo up && " + d + "ip addr add " + desktopIP_ + "/30 dev " + vd + " && " +
                     d + "ip link set " + vd + " up && " + d + "ip route add default via " + relayIP_ + " && " + r +
                     "ip addr add " + relayIP_ + "/30 dev " + vr + " && " + r + "ip link set " + vr + " up")
              .status == 0;
  }
  ~DesktopNamespace() {
    leave();
    RunCommand("ip netns del " + name_ + " 2>/dev/null");
  }
  bool ok() const { return ok_; }
  // Moves the calling thread into the namespace until leave().
  bool enter() {
    host_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    bool in = fd >= 0 && host_ >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return in;
  }
  void leave() {
    if (host_ < 0) return;
    setns(host_, CLONE_NEWNET);
    ::close(host_);
    host_ = -1;
  }
  const std::string& relayIP() const { return relayIP_; }
  const std::string& desktopIP() const { return desktopIP_; }
  const std::string& relayNs() const { return relayNs_; }

 private:
  std::string name_, relayNs_, relayIP_, desktopIP_;
  int host_ = -1;
  bool ok_ = false;
};

// The direct destination: a page in the relay's namespace on the desktop link, outside the tunnel. Stopped
// when destroyed, however the test ends.
class DirectPage {
 public:
  explicit DirectPage(const DesktopNamespace& desk) {
    pid_ = RunCommand("ip netns exec " + desk.relayNs() + " setsid /usr/bin/python3 -m http.server 8080 --bind " +
                      desk.relayIP() + " --directory /usr/share/doc >/dev/null 2>&1 & echo $!")
               .output;
  }
  ~DirectPage() {
    if (pid_.size() > 1) RunCommand("kill " + pid_.substr(0, pid_.size() - 1) + " 2>/dev/null");
  }

 private:
  std::string pid_;
};

// Routes and rules of the namespace the test thread is in.
std::string routing() { return RunCommand("ip route; ip -6 route; ip rule; ip -6 rule").output; }

// Bytes the relay received from its peers.
long long relayReceived(const Relay& relay) {
  std::string out = RunCommand(zt::relay::Script() + " wg --name " + relay.Name() + " show all transfer").output;
  long long total = 0;
  std::istringstream in(out);
  for (std::string iface, peer; in >> iface >> peer;) {
    long long rx = 0, tx = 0;
    in >> rx >> tx;
    total += rx;
  }
  return total;
}

std::string fetch(const std::string& url) {
  for (int i = 0; i < 5; i++) {
    CommandResult r = RunCommand("curl -s -m 5 --noproxy '*' " + url);
    if (r.status == 0 && !r.output.empty()) return r.output;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return "";
}

// Sends an A query for "localhost" to an address where no DNS server exists; the answer's address.
std::string askOutsideDns() {
  const char* script =
      "import socket,sys\n"
      "q=bytes.fromhex('123401000001000000000000'+'09'+'localhost'.encode().hex()+'00'+'00010001')\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(3)\n"
      "s.sendto(q,('203.0.113.53',53))\n"
      "a=s.recv(512)\n"
      "print('%d.%d.%d.%d'%tuple(a[-4:]) if a[:2]==q[:2] and a[7]>0 else 'no answer')\n";
  return RunCommand("/usr/bin/python3 -c \"" + std::string(script) + "\" 2>&1").output;
}

// A program's idle connection, made in the background; it waits up to 20 s for the other side to end it.
class IdleConnection {
 public:
  IdleConnection(const std::string& ip, int port) {
    dir_ = RunCommand("mktemp -d").output;
    dir_.pop_back();
    std::string script =
        "import socket,time\n"
        "s=socket.create_connection(('" +
        ip + "'," + std::to_string(port) +
        "),timeout=5)\n"
        "open('" +
        dir_ +
        "/up','w').close()\n"
        "s.settimeout(20)\n"
        "try: s.recv(1)\n"
        "except OSError: pass\n"
        "print(time.time())\n";
    RunCommand("/usr/bin/python3 -c \"" + script + "\" >" + dir_ + "/end 2>&1 &");
    for (int i = 0; i < 100 && ::access((dir_ + "/up").c_str(), F_OK) != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~IdleConnection() { RunCommand("rm -rf " + dir_); }
  bool connected() const { return ::access((dir_ + "/up").c_str(), F_OK) == 0; }
  // When the program saw its connection end (waits for it, bounded).
  std::optional<std::chrono::system_clock::time_point> ended() const {
    for (int i = 0; i < 250; i++) {
      std::string out = RunCommand("cat " + dir_ + "/end").output;
      if (!out.empty() && out.back() == '\n') {
        auto since = std::chrono::duration<double>(std::stod(out));
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

 private:
  std::string dir_;
};

json serviceConfig() {
  json cfg = baseServiceConfig();
  cfg["games"].push_back({{"process", "curl"}, {"ports", "tcp:80"}});
  return cfg;
}

json startFull(const ServerProcess& server, const DevService& svc) {
  return server.call("POST", "/api/start", {{"token", "tok-a"}, {"worker_url", svc.base()}, {"mode", "full"}});
}

TEST(FullModeEndToEnd, CapturesProgramsThatKnowNoProxyAndRestoresRouting) {
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0 || !zt::relay::NamespacesAllowed())
    GTEST_SKIP() << "needs root, /dev/net/tun and network namespaces";
  Relay relay("fm");
  ASSERT_TRUE(relay.ok()) << "relay did not come up";
  DesktopNamespace desk(relay);
  ASSERT_TRUE(desk.ok());
  DirectPage page(desk);
  ASSERT_TRUE(desk.enter());
  {
    std::string before = routing();
    DevService svc(serviceConfig(), relay.DevServiceFlags());
    {
      ServerProcess server;
      json st = server.call("GET", "/api/status");
      EXPECT_EQ(st["full_mode"], true) << "root may change routes";
      json a = startFull(server, svc);
      ASSERT_EQ(a["success"], true) << a.dump() << "\n" << server.log();
      st = server.call("GET", "/api/status");
      EXPECT_EQ(st["mode"], "full");
      EXPECT_EQ(st["chan_mode"], "wg");
      EXPECT_NE(routing(), before);

      long long rx = relayReceived(relay);
      std::string page = fetch(relay.HttpBase() + "/");
      EXPECT_NE(page.find("relay test page"), std::string::npos) << page << "\n" << server.log();
      EXPECT_GT(relayReceived(relay), rx + 100) << "the request went through the tunnel";

      std::string direct = fetch("http://" + desk.relayIP() + ":8080/");
      EXPECT_NE(direct.find("Directory listing"), std::string::npos) << direct << "\n" << server.log();

      EXPECT_EQ(askOutsideDns(), "127.0.0.1\n") << "answered by the engine";

      IdleConnection idle(desk.relayIP(), 8080);
      ASSERT_TRUE(idle.connected()) << server.log();
      json stop = server.call("POST", "/api/stop");
      auto stopped = std::chrono::system_clock::now();
      EXPECT_EQ(stop["success"], true) << stop.dump();
      EXPECT_EQ(routing(), before) << "stop removes exactly what the start added";
      auto ended = idle.ended();
      ASSERT_TRUE(ended) << "the idle connection never ended";
      EXPECT_LT(*ended - stopped, std::chrono::seconds(2)) << "stop ends the connections it carried";

      a = startFull(server, svc);
      ASSERT_EQ(a["success"], true) << a.dump() << "\n" << server.log();
    }  // kill -9
    EXPECT_NE(routing(), before) << "a killed backend leaves its rules";
    {
      // The IPv6 black hole and the rules go with the next start, before it serves: no repair needed.
      ServerProcess server;
      EXPECT_EQ(routing(), before) << "the next start removes the leftovers first";
      json r = server.call("POST", "/api/repair");
      EXPECT_EQ(r["success"], true) << r.dump();
      EXPECT_EQ(routing(), before);
      ASSERT_EQ(startFull(server, svc)["success"], true);
    }  // kill -9 again
    {
      ServerProcess server;
      json a = startFull(server, svc);
      ASSERT_EQ(a["success"], true) << a.dump() << "\n" << server.log();
      EXPECT_NE(fetch(relay.HttpBase() + "/").find("relay test page"), std::string::npos) << "the next start works";
      server.call("POST", "/api/stop");
      EXPECT_EQ(routing(), before) << "the next start cleared the leftovers first";
    }
  }
  desk.leave();
}

}  // namespace
