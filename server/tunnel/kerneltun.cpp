// Install and uninstall of the kernel tunnel. The tunnel file holds the private key, so it lives only in
// a fresh owner-only directory that a guard removes when the install call returns, on every path.
#include "tunnel/kerneltun.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

#include "document/config.h"
#include "log.h"
#include "service/worker.h"
#include "settings.h"

namespace zt {

namespace fs = std::filesystem;

namespace {

// The record of what an install did, read and written under mu. routedIP keeps the resolved
// address, because the relay's name may resolve differently by the time the route has to be
// deleted. iface is non-empty only while installed is true.
struct kernelTunnelState {
  std::mutex mu;  // the kernel tunnel lock
  bool installed = false;
  std::string iface;
  bool routeAdded = false;
  std::string routedIP;
};

kernelTunnelState& ktun() {
  static kernelTunnelState s;
  return s;
}

// WireGuard for Windows names a tunnel after its file's base name, so this must stay
// kernelIfaceName plus ".conf"; otherwise the uninstall command, which goes by kernelIfaceName,
// would not find the tunnel.
constexpr const char* kConfName = "ztrail0.conf";

const char* kServiceMissing =
    "内核态隧道服务 WireGuardTunnel 未注册。请用管理员权限执行一次安装包, 或在管理员命令行里手动注册:\r\n  "
    "sc create WireGuardTunnel binPath= \"<安装目录>\\wireguard.exe\" /tunnelservice DisplayName= \"WireGuard "
    "Tunnel Service\" Start= demand obj= \"NT AUTHORITY\\LocalService\"";

// A new owner-only directory "ztrail<random>" under the temporary location, removed with its contents
// when the guard goes out of scope.
class tempDirGuard {
 public:
  // create_directory returns false without an error when the directory already exists, so the loop
  // draws another number, up to 100 times. A real error, such as a missing parent or denied
  // access, ends the search at once, since another name would not help.
  Status create() {
    std::random_device rd;
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path p = kernelTempRoot() / (kernelTempPrefix + std::to_string(rd()));
      if (fs::create_directory(p, ec)) {
        // Recorded only for a directory this call has made, so the destructor cannot delete one
        // that was there before. It is set ahead of the permissions call so that a failure there
        // still gets the directory removed.
        path_ = p;
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) return Error::make("{}", ec.message());
        return Status::Ok();
      }
      if (ec) return Error::make("{}", ec.message());
    }
    return Error::make("mkdir {}: 名称全部已占用", (kernelTempRoot() / kernelTempPrefix).string());
  }
  // The error is dropped because a destructor has no one to report to; ensureTempGone finds and
  // logs what stayed behind.
  ~tempDirGuard() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates the file empty, narrows it to owner read/write, then writes the text.
Status writeOwnerOnly(const fs::path& file, const std::string& text) {
  { std::ofstream create(file, std::ios::binary | std::ios::trunc); }
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) return Error::make("{}", ec.message());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the test of the stream comes after it: a full disk may show up
  // only here, not at the write above.
  out.close();
  if (!out) return Error::make("open {}: 写入失败", file.string());
  return Status::Ok();
}

// A lookup that fails, for instance for lack of access, counts as no entry, so the search in
// findWgExe simply moves on.
bool usableEntry(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

std::string errorText(const cmdResult& r) { return r.err ? r.err->message : std::string(); }

using installOutcome = std::pair<bool, std::string>;

installOutcome failed(std::string message) { return {false, std::move(message)}; }

// Steps 6 to 10: the tunnel file in its guarded directory, the service's install of it.
Status installWithTunnelFile(const std::string& exe, const wgConfig& params, const std::string& privateKey) {
  tempDirGuard dir;
  if (Status st = dir.create(); !st) return Error::make("建临时目录失败: {}", st.error().message);
  const fs::path conf = dir.path() / kConfName;
  if (Status st = writeOwnerOnly(conf, renderWgConf(privateKey, params, params.PeerPublicKey)); !st)
    return Error::make("写临时配置失败: {}", st.error().message);
  // Clears a tunnel of the same name left by an earlier run, one that this process's record knows
  // nothing of. The result is ignored, because having nothing to remove is the normal case.
  runWg(wgExeTimeout, exe, {"/uninstalltunnels", kernelIfaceName});
  cmdResult r = runWg(wgExeTimeout, exe, {"/installtunnels", conf.string()});
  if (!r.ok()) return Error::make("安装隧道失败: {} ({})", errorText(r), cutBytes(r.output, 200));
  std::error_code ec;
  // Removes the private key from disk as soon as the command has succeeded. A failure here is not
  // reported, since the guard removes the whole directory on return anyway.
  fs::remove(conf, ec);
  return Status::Ok();
}

}  // namespace

bool useKernelTunnel() {
  const char* v = std::getenv("ZT_TUNNEL");
  return v && lowerName(trimSpace(v)) == "kernel";
}

std::string kernelTunnelIface() {
  std::lock_guard lk(ktun().mu);
  return ktun().iface;
}

fs::path kernelTempRoot() {
  const char* v = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (v && *v) return v;
  // Windows has no "/tmp"; its temporary location is the one the standard library reports.
  if (fs::path::preferred_separator == '\\') {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    if (!ec) return p;
  }
  return "/tmp";
}

std::string findWgExe() {
  const fs::path local = settings().runDir / "wireguard.exe";
  // With an empty runDir the joined path would be the bare file name, looked up in the current
  // directory, hence the test for it.
  if (!settings().runDir.empty() && usableEntry(local)) return local.string();
  const char* path = std::getenv("PATH");
  if (!path) return "";
  const char sep = fs::path::preferred_separator == '\\' ? ';' : ':';
  std::string list = path;
  // The bound is inclusive and start moves one past the separator, so the last entry needs no
  // separator after it. For "/a:/b" (size 5) the rounds take 0 to 2 and 3 to 5, then start is 6
  // and the loop ends. An empty list gives one empty entry, which is_absolute rejects.
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(sep, start);
    if (end == std::string::npos) end = list.size();
    fs::path dir = list.substr(start, end - start);
    // Relative entries (and the empty one, the current directory) would run whatever lies where we stand.
    if (dir.is_absolute() && usableEntry(dir / "wireguard.exe")) return (dir / "wireguard.exe").string();
    start = end + 1;
  }
  return "";
}

// Judged by the text alone, not by whether the command succeeded. A stopped service counts as
// installed too, since sc.exe prints a STATE line for it as well.
bool wgServiceInstalled() {
  cmdResult r = runHidden(std::chrono::milliseconds(0), "sc.exe", {"query", "WireGuardTunnel"});
  return r.output.find("STATE") != std::string::npos || r.output.find("RUNNING") != std::string::npos;
}

cmdResult runWg(std::chrono::milliseconds timeout, const std::string& program, const std::vector<std::string>& args) {
  return runHidden(timeout, program, args);
}

Result<std::string> pickAddress(const std::vector<std::string>& answer) {
  if (answer.empty()) return Error::make("没有解析到地址");
  for (const auto& text : answer) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(text, ec);
    // A text that is not an address is passed over rather than failing the whole answer.
    if (ec) continue;
    if (a.is_v4()) return a.to_string();
    if (a.to_v6().is_v4_mapped())
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  // Reached only when the answer holds no IPv4 address, plain or mapped; the first text is
  // returned exactly as it came.
  return answer.front();
}

Result<std::string> resolveHost(const std::string& host) {
  boost::system::error_code ec;
  auto literal = boost::asio::ip::make_address(host, ec);
  // The literal takes the same path as a looked-up answer, so a mapped IPv6 literal also comes out
  // as IPv4.
  if (!ec) return pickAddress({literal.to_string()});
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  // This lookup is synchronous: it blocks the caller, and io never has to be run. During an
  // install the kernel tunnel lock is held meanwhile, so kernelTunnelIface waits as well.
  auto results = resolver.resolve(host, "", ec);
  if (ec) return Error::make("lookup {}: {}", host, ec.message());
  std::vector<std::string> answer;
  for (const auto& entry : results) answer.push_back(entry.endpoint().address().to_string());
  return pickAddress(answer);
}

// Values are pasted in without escaping, so params must have passed unusableTunnelParams first, as
// installKernelTunnel sees to. A host with a colon is an IPv6 literal and gets brackets to set it
// apart from the port: "::1" with port 1000 becomes "[::1]:1000". A keepalive of zero or less
// becomes 25.
std::string renderWgConf(const std::string& privateKey, const wgConfig& params, const std::string& peerPublicKey) {
  const std::string& host = params.Endpoint.host;
  const std::string endpoint = host.find(':') != std::string::npos
                                   ? "[" + host + "]:" + std::to_string(params.Endpoint.port)
                                   : host + ":" + std::to_string(params.Endpoint.port);
  const std::int64_t keepalive = params.Keepalive > 0 ? params.Keepalive : 25;
  return "[Interface]\nPrivateKey = " + privateKey + "\nAddress = " + params.WGIP +
         "/32\n\n[Peer]\nPublicKey = " + peerPublicKey + "\nEndpoint = " + endpoint +
         "\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = " + std::to_string(keepalive) + "\n";
}

// The checks that need no outside program come first, then the service query and the lookup, and
// only then is anything changed on the system. The record is filled in after the install has
// succeeded, so an earlier failure leaves installed false and a later call starts again from the
// top.
std::pair<bool, std::string> installKernelTunnel(const wgConfig& params, const std::string& privateKey) {
  auto& k = ktun();
  std::lock_guard lk(k.mu);
  if (k.installed) return {true, "ok"};
  // Every value goes into a file installed system-wide with administrator rights: none may add lines.
  if (params.PeerPublicKey.empty()) return failed("Worker 未下发服务端公钥");
  if (auto bad = unusableTunnelParams(params)) return failed(bad->message);
  const std::string exe = findWgExe();
  if (exe.empty())
    return failed("找不到 wireguard.exe (应在 EXE 同目录或 PATH 中)。内核态隧道需要 WireGuard for Windows 的二进制");
  if (!wgServiceInstalled()) return failed(kServiceMissing);
  // Looked up before the install, because afterwards the tunnel routes every address and the query
  // itself would depend on it. The same result serves the route and the record.
  auto ip = resolveHost(params.Endpoint.host);
  if (!ip.ok()) return failed(fmt::format("解析 VPS 地址 {} 失败: {}", params.Endpoint.host, ip.error().message));
  if (Status st = installWithTunnelFile(exe, params, privateKey); !st) return failed(st.error().message);

  // A missing host route does not undo the install: it is logged, and the false flag keeps the
  // uninstall from deleting a route that was not set.
  bool routeAdded = false;
  if (Status st = addHostRoute(ip.value()); !st)
    logMsg("[WG] 加 VPS 主机路由失败 ({}): {}", ip.value(), st.error().message);
  else
    routeAdded = true;
  k.installed = true;
  k.iface = kernelIfaceName;
  k.routeAdded = routeAdded;
  k.routedIP = ip.value();
  logMsg("[WG] 内核态隧道已安装: {} -> {}:{} (ip {}, 主机路由={})", kernelIfaceName, params.Endpoint.host,
         params.Endpoint.port, ip.value(), routeAdded);
  return {true, "ok"};
}

void uninstallKernelTunnel() {
  auto& k = ktun();
  std::lock_guard lk(k.mu);
  if (!k.installed) return;
  // Neither a missing program nor a failed command returns early, so the route is still deleted
  // and the record still cleared, which lets a later install run.
  if (const std::string exe = findWgExe(); !exe.empty()) {
    cmdResult r = runWg(wgExeTimeout, exe, {"/uninstalltunnels", kernelIfaceName});
    if (!r.ok()) logMsg("[WG] 卸载隧道失败: {} ({})", errorText(r), cutBytes(r.output, 200));
  }
  if (k.routeAdded && !k.routedIP.empty())
    if (Status st = delHostRoute(k.routedIP); !st)
      logMsg("[WG] 删 VPS 主机路由失败 ({}): {}", k.routedIP, st.error().message);
  k.installed = false;
  k.iface.clear();
  k.routeAdded = false;
  k.routedIP.clear();
  logMsg("[WG] 内核态隧道已卸载");
}

// Only reports, deletes nothing. The match is by name prefix, so it also counts directories of
// another process, or of an install still under way. A temporary location that cannot be listed
// gives true, as nothing was found there.
bool ensureTempGone() {
  std::error_code ec;
  fs::directory_iterator it(kernelTempRoot(), ec);
  if (ec) return true;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.rfind(kernelTempPrefix, 0) == 0) names.push_back(std::move(name));
  }
  if (names.empty()) return true;
  // Directory order is unspecified; sorting keeps the log line the same from call to call.
  std::sort(names.begin(), names.end());
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : " ") + n;
  logMsg("[WG] !! 临时目录残留: [{}]", list);
  return false;
}

}  // namespace zt
