/*
 * Builds the surroundings of a benchmark run and takes them down again: namespaces joined by veth
 * pairs, a temporary directory, and programs forked into those namespaces. Shell work goes through
 * RunCommand, whose status or output decides success, while Child forks directly so that its pid
 * can be polled, measured and stopped. Backend and WireGuardGo each own a Child and poll it inside
 * their constructors, so ok() is settled once construction returns. RemoveLeftovers relies on
 * names that end in a process id to tell a dead run's remains from a live one's.
 */
#include "rig.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "game_list.h"
#include "procs.h"
#include "wireguard/crypto.h"

extern char** environ;

namespace bench {
namespace {

std::atomic<bool> stopping{false};

// SIGHUP keeps this handler after the first signal, so further hangups just set the flag again.
void OnStopSignal(int) {
  stopping = true;
  // A second signal ends the process at once.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

// A file that cannot be opened reads as an empty string, so WaitReady can poll a log the child has
// not created yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Signal 0 checks for the process without sending anything; EPERM means it exists under another
// user. A reused process id counts as alive, so its leftovers stay.
bool Alive(const std::string& pid) { return ::kill(std::atoi(pid.c_str()), 0) == 0 || errno == EPERM; }

// The digits after `prefix` in `name`, or "" when `name` is not prefix + digits.
std::string PidSuffix(const std::string& name, const std::string& prefix) {
  // With the prefix "ztbench-desk-", "ztbench-desk-4711" gives "4711", while the bare prefix and
  // "ztbench-desk-47x" give "".
  if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size()) return "";
  std::string rest = name.substr(prefix.size());
  return rest.find_first_not_of("0123456789") == std::string::npos ? rest : "";
}

}  // namespace

// SIGPIPE is ignored so that writing to a pipe whose reader has exited, such as the one to wg in
// WireGuardGo, returns an error instead of ending the process. Across exec an ignored signal stays
// ignored and a caught one returns to its default, so started programs inherit the SIGPIPE setting
// but not the handler.
void CatchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool Stopping() { return stopping; }

WorkDir::WorkDir(const std::string& name, const std::string& template_file)
    : dir_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir_ / "backend", ec);
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace, ec);
  fs::copy_file(template_file, dir_ / "backend" / "zt-core-tun.json", fs::copy_options::overwrite_existing, ec);
  // The temporary stream closes at the end of this statement, so the file is written out before a
  // service is started on it.
  std::ofstream(dir_ / "service.json") << ServiceConfig();
}

WorkDir::~WorkDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ServiceConfig() {
  // A braced list made up of pairs that start with a string becomes a JSON object. The extra
  // braces around the user make `users` an array of one object, while `node` and `relay` are plain
  // objects.
  return nlohmann::json{{"users", {{{"token", "zt-bench-token"}, {"email", "bench@zintrail.local"}, {"plan_id", 2}}}},
                        {"node", {{"name", "bench relay"}, {"region", "local"}, {"endpoint", ""}}},
                        {"games", GameList()},
                        {"relay", {{"mtu", 1420}, {"keepalive", 25}}}}
      .dump();
}

Netns::Netns(std::string name) : name_(std::move(name)) {
  // A namespace of the same name can remain from a killed run whose process id came round again;
  // normally there is none and this failure is ignored.
  RunCommand("ip netns del " + name_ + " 2>/dev/null");
  ok_ = RunCommand("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up").status == 0;
}

Netns::~Netns() {
  // Whatever still runs inside would keep the namespace's devices alive.
  RunCommand("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill -9 2>/dev/null");
  RunCommand("ip netns del " + name_ + " 2>/dev/null");
}

// The shell that parses the line runs outside the namespace, so whatever follows a pipe or && in
// `command` would run outside too; a compound command needs its own sh -c.
CommandResult Netns::Run(const std::string& command) const {
  return RunCommand("ip netns exec " + name_ + " " + command);
}

bool Link(const std::string& a, const std::string& if_a, const std::string& ip_a, const std::string& b,
          const std::string& if_b, const std::string& ip_b) {
  return RunCommand("ip -n " + a + " link add " + if_a + " type veth peer name " + if_b + " netns " + b + " && ip -n " +
                    a + " addr add " + ip_a + "/30 dev " + if_a + " && ip -n " + a + " link set " + if_a +
                    " up && ip -n " + b + " addr add " + ip_b + "/30 dev " + if_b + " && ip -n " + b + " link set " +
                    if_b + " up")
             .status == 0;
}

void RemoveLeftovers(const std::vector<std::string>& netns_prefixes, const std::string& relay_tag) {
  std::istringstream list(RunCommand("ip netns list 2>/dev/null").output);
  for (std::string line; std::getline(list, line);) {
    // The list may add an id after the name, as in "name (id: 0)"; without a space the whole line
    // is the name.
    std::string name = line.substr(0, line.find(' '));
    for (const auto& prefix : netns_prefixes) {
      std::string pid = PidSuffix(name, prefix);
      if (!pid.empty() && !Alive(pid)) {
        RunCommand("ip netns pids " + name + " 2>/dev/null | xargs -r kill -9 2>/dev/null");
        RunCommand("ip netns del " + name + " 2>/dev/null");
      }
    }
  }
  const char* root = std::getenv("ZT_RELAY_STATE");
  if (DIR* d = ::opendir(root ? root : "/run/zt-relay")) {
    // Names are gathered first and the relays taken down afterwards, so the directory does not
    // change while readdir walks it.
    std::vector<std::string> dead;
    while (dirent* e = ::readdir(d)) {
      std::string pid = PidSuffix(e->d_name, relay_tag);
      if (!pid.empty() && !Alive(pid)) dead.push_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& name : dead) RunCommand(zt::relay::Script() + " down --name " + name + " >/dev/null 2>&1");
  }
}

// argv[0] must be a path, because execve does not search PATH. A failed fork leaves pid_ at -1,
// which Running reports as not running.
Child::Child(const std::string& ns, const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& log) {
  // Everything the child needs is made before the fork: after it only async-signal-safe calls run.
  std::vector<std::string> args = argv, envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  // These pointers refer into the strings of `args` and `envs`, so neither vector may change from
  // here until execve.
  std::vector<char*> a, v;
  for (auto& s : args) a.push_back(s.data());
  for (auto& s : envs) v.push_back(s.data());
  a.push_back(nullptr);
  v.push_back(nullptr);
  std::string netns = "/var/run/netns/" + ns;
  pid_ = ::fork();
  if (pid_ == 0) {
    int nfd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    // Exiting here keeps the program from ever starting in the caller's network namespace. Status
    // 126 marks this failure and 127 a failed execve.
    if (nfd < 0 || ::setns(nfd, CLONE_NEWNET) != 0) ::_exit(126);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2 clears close-on-exec on the copies, so descriptors 1 and 2 survive execve while the
    // original closes.
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (in >= 0) ::dup2(in, 0);
    ::execve(a[0], a.data(), v.data());
    ::_exit(127);
  }
}

bool Child::Running() const {
  if (pid_ <= 0) return false;
  // Zero means still running. The call that first sees the exit also reaps the child, and later
  // calls get -1, so the answer stays false.
  return ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

double Child::CpuSeconds() const { return processCpuSeconds(pid_); }

void Child::Stop() {
  if (pid_ > 0) terminate(pid_);
  // Makes a second call do nothing, as when the destructor follows an explicit Stop.
  pid_ = -1;
}

bool WaitReady(const Child& child, const std::string& log) {
  for (int i = 0; i < 200; ++i) {
    // The log is read before the child is checked, so a program that wrote "ready" and then ended
    // still counts as ready.
    if (ReadFile(log).find("ready") != std::string::npos) return true;
    if (!child.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

Backend::Backend(const std::string& ns, const std::string& program, const std::string& dir)
    : ns_(ns), dir_(dir), child_(ns, {program, "-root", dir, "-addr", "127.0.0.1:8090"}, {}, dir + "/stderr") {
  // Up to 200 tries, 50 ms apart; a single try can last longer, since Call gives curl up to 60 s.
  for (int i = 0; i < 200 && !ok_ && child_.Running(); ++i) {
    ok_ = Call("/api/status", "").find("\"version\"") != std::string::npos;
    if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// An empty body makes a GET, which is why Stop sends "{}" to get a POST. The body stands inside
// single quotes in the shell line and must not contain one. When curl fails the output is empty,
// so the callers' searches find nothing and report failure.
std::string Backend::Call(const std::string& path, const std::string& body) const {
  std::string method = body.empty() ? "" : "-X POST -H 'Content-Type: application/json' --data '" + body + "' ";
  return RunCommand("ip netns exec " + ns_ + " curl -s -m 60 --noproxy '*' " + method + "http://127.0.0.1:8090" + path)
      .output;
}

bool Backend::Start(const std::string& mode, std::string& answer) {
  answer =
      Call("/api/start", R"({"token":"zt-bench-token","worker_url":"http://127.0.0.1:8787","mode":")" + mode + "\"}");
  return answer.find("\"success\":true") != std::string::npos;
}

long Backend::RssKiB() const { return processRssKiB(child_.pid()); }

bool Backend::Stop() { return Call("/api/stop", "{}").find("\"success\":true") != std::string::npos; }

std::string Backend::LogTail() const {
  return RunCommand("tail -n 15 " + dir_ + "/zt-server.log " + dir_ + "/stderr 2>/dev/null").output;
}

namespace {

// At most nine characters, within Linux's limit of 15 for interface names: process id 1234567
// gives "zbgw34567". The id is fixed for the process, so the constructor's two calls agree.
std::string WireGuardInterface() { return "zbgw" + std::to_string(::getpid() % 100000); }

}  // namespace

// unshare, sh and wireguard-go replace one another by exec, so child_.pid() ends up as
// wireguard-go's own id, which nsenter and CpuSeconds depend on. The interface name follows the
// script and therefore reaches it as $0.
WireGuardGo::WireGuardGo(const std::string& ns, zt::relay::Relay& relay, const std::string& ip, const std::string& log)
    : child_(
          ns,
          {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
           "mount -t tmpfs -o mode=0700 zt-bench /run/wireguard && exec wireguard-go -f \"$0\"", WireGuardInterface()},
          {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=error"}, log) {
  // The control socket is visible only in the child's mount namespace, so wg has to enter that as
  // well as the network namespace.
  const std::string wg = "nsenter --target " + std::to_string(child_.pid()) + " --mount --net wg ";
  const std::string iface = WireGuardInterface();
  bool up = false;
  for (int i = 0; i < 200 && !up && child_.Running(); ++i) {
    up = RunCommand(wg + "show " + iface + " >/dev/null 2>&1").status == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) return;
  auto key = corvex::wg::GeneratePrivateKey();
  // The private key reaches wg through a pipe only.
  FILE* p = ::popen(
      (wg + "set " + iface + " private-key /dev/stdin peer " + relay.Env("RELAY_PUBLIC_KEY") + " endpoint " +
       relay.Env("RELAY_ENDPOINT") + " allowed-ips " + relay.Env("RELAY_TUNNEL_NET") + " persistent-keepalive 25")
          .c_str(),
      "w");
  if (!p) return;
  std::string text = corvex::wg::KeyToBase64(key);
  std::fwrite(text.data(), 1, text.size(), p);
  // pclose waits for wg and returns its exit status, so the interface is configured before the
  // relay learns of the peer.
  bool set = ::pclose(p) == 0;
  // `wg set` adds no routes; the /24 on the interface gives the kernel its route to the tunnel
  // network. The MTU equals the one in ServiceConfig.
  ok_ = set && relay.AddPeer(corvex::wg::KeyToBase64(corvex::wg::PublicKey(key)), ip) &&
        RunCommand("ip -n " + ns + " addr add " + ip + "/24 dev " + iface + " && ip -n " + ns + " link set " + iface +
                   " mtu 1420 up")
                .status == 0;
}

}  // namespace bench
