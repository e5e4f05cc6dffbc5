/*
 * Runs outside commands and builds the WireGuard and TUN chores on top of them. Commands go
 * through a process-wide slot, whose default turns a process outcome into a cmdResult, so
 * replacing a slot changes what the functions below talk to. The WireGuard functions read the
 * tool's text output, while stale TUN cleanup first removes marked routes and then looks at the
 * adapter. The route permission test runs no command: it reads the kernel's status text.
 */
#include "platform/runner.h"

#include <corvex/engine.h>
#include <re2/re2.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "document/config.h"
#include "log.h"
#include "platform/procattr.h"

namespace zt {

cmdResult defaultRunHidden(std::chrono::milliseconds timeout, const std::string& program,
                           const std::vector<std::string>& args) {
  // The first matching case names the error. A process that never started gives no output, whereas
  // a time-out, a signal or a non-zero exit keeps what was gathered.
  procOutcome o = runProcessHidden(timeout, program, args);
  if (!o.started) return {"", Error{o.startError, nullptr}};
  cmdResult r{std::move(o.output), std::nullopt};
  if (o.timedOut) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    r.err = Error::make("超时 {}s: {}", secs, program);
  } else if (o.signaled) {
    r.err = Error::make("signal: {}", o.exitCode);
  } else if (o.exitCode != 0) {
    r.err = Error::make("exit status {}", o.exitCode);
  }
  return r;
}

bool defaultIsAdmin() { return processIsAdmin(); }

// A function-local static is built at the first call, so code that runs during static
// initialisation already finds the default in place. The returned reference is what lets an
// assignment replace the runner.
runnerFn& runHiddenSlot() {
  static runnerFn slot = defaultRunHidden;
  return slot;
}

std::function<bool()>& isAdminSlot() {
  static std::function<bool()> slot = defaultIsAdmin;
  return slot;
}

// An empty text is the success mark: 0 with a text means the removal failed, 0 without one means
// that nothing was removed.
std::pair<int, std::string> defaultTunRouteCleanup() {
  auto r = corvex::RemoveLeftoverRoutes();
  if (!r.ok()) return {0, r.error().message};
  return {r.value(), ""};
}

routeCleanupFn& tunRouteCleanupSlot() {
  static routeCleanupFn slot = defaultTunRouteCleanup;
  return slot;
}

adapterPresentFn& adapterPresentSlot() {
  static adapterPresentFn slot = defaultAdapterPresent;
  return slot;
}

cmdResult runHidden(std::chrono::milliseconds timeout, const std::string& program,
                    const std::vector<std::string>& args) {
  return runHiddenSlot()(timeout, program, args);
}

bool isAdminImpl() { return isAdminSlot()(); }

// The last piece is kept even when empty: "a\r\nb\n" gives "a", "b" and "", and an empty text
// gives one empty line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

namespace {

const RE2& handshakeAgePattern() {
  static const RE2 re(R"((\d+)\s*(second|minute|hour|day)s?)");
  return re;
}

const RE2& handshakeAgoPattern() {
  static const RE2 re(R"((\d+)\s*seconds?\s*ago)");
  return re;
}

std::int64_t unitSeconds(const std::string& unit) {
  if (unit.rfind("min", 0) == 0) return 60;
  if (unit.rfind("hour", 0) == 0) return 3600;
  if (unit.rfind("day", 0) == 0) return 86400;
  return 1;
}

// A number too long for 64 bits is treated as not matching.
bool toInt(const std::string& digits, std::int64_t& out) {
  if (digits.empty() || digits.size() > 15) return false;
  out = std::stoll(digits);
  return true;
}

}  // namespace

bool wgToolInstalled() { return runHidden(wgTimeout, "wg", {"--version"}).ok(); }

std::pair<std::int64_t, bool> parseHandshakeAge(const std::string& output) {
  for (const auto& raw : splitLines(output)) {
    std::string line = lowerName(raw);
    if (line.find("latest handshake:") == std::string::npos) continue;
    std::string num, unit;
    std::int64_t n = 0;
    // The leftmost number and unit win: "latest handshake: 2 minutes, 5 seconds ago" gives 2 and
    // "minute", so 120, and the seconds are dropped.
    if (RE2::PartialMatch(line, handshakeAgePattern(), &num, &unit) && toInt(num, n))
      return {n * unitSeconds(unit), true};
    if (RE2::PartialMatch(line, handshakeAgoPattern(), &num) && toInt(num, n)) return {n, true};
  }
  return {0, false};
}

bool wgOwnInterfacePresent() {
  cmdResult list = runHidden(wgTimeout, "wg", {"show", "interfaces"});
  if (!list.ok()) return false;
  // Names are split at white space and compared whole, so a longer name that merely begins like
  // ours does not match.
  std::istringstream names(list.output);
  for (std::string name; names >> name;)
    if (name == ownWgInterface) return true;
  return false;
}

std::pair<std::int64_t, bool> wgHandshakeAge() {
  cmdResult r = runHidden(wgTimeout, "wg", {"show", ownWgInterface});
  if (!r.ok()) return {0, false};
  return parseHandshakeAge(r.output);
}

nlohmann::json wgCleanupAll() {
  nlohmann::json res{{"wg_installed", wgToolInstalled()}, {"interfaces_removed", 0}};
  if (!res["wg_installed"].get<bool>() || !wgOwnInterfacePresent()) return res;
  // Both commands run whatever the first gave; the interface counts only when both took effect.
  bool portReleased = runHidden(wgTimeout, "wg", {"set", ownWgInterface, "listen-port", "0"}).ok();
  bool keyDropped = runHidden(wgTimeout, "wg", {"set", ownWgInterface, "private-key", emptyKeyFile}).ok();
  res["interfaces_removed"] = portReleased && keyDropped ? 1 : 0;
  return res;
}

int removeTunRouteLeftovers() {
  // The engine's routes carry its marker, so exactly those go; naming routes by hand would miss the ones
  // that really exist.
  auto [removed, why] = tunRouteCleanupSlot()();
  if (!why.empty()) logMsg("[CX] 残留 TUN 路由清理失败: {}", why);
  if (removed > 0) logMsg("[CX] 残留 TUN 路由已清除: {} 条", removed);
  return why.empty() ? removed : -1;
}

bool cleanupStaleTun() {
  int removed = removeTunRouteLeftovers();
  // Every stop and start comes here: with no adapter to disable, netsh would only cost its seconds (and
  // Wine's answers success for an adapter it has not got).
  if (adapterPresentSlot()("zd-tun") == false) return removed > 0;
  // An adapter state the system cannot tell is an empty optional, which does not equal false, so
  // netsh is tried then as well.
  bool disabled =
      runHidden(netshTimeout, "netsh", {"interface", "set", "interface", "name=zd-tun", "admin=disabled"}).ok();
  // The adapter's own network route goes with the adapter.
  if (disabled) logMsg("[CX] 残留 TUN 已停用 (禁用 {} + 清 {} 路由)", "zd-tun", "172.19.0.0");
  return disabled || removed > 0;
}

bool statusHasNetAdmin(const std::string& procStatus) {
  constexpr unsigned kCapNetAdmin = 12;
  std::istringstream in(procStatus);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    try {
      // The seven characters of the label are skipped and the rest is read as hexadecimal: 3000
      // shifted right by 12 gives 3, whose lowest bit is set, so the capability is there. A value
      // without digits or too large throws and counts as not having it.
      return (std::stoull(line.substr(7), nullptr, 16) >> kCapNetAdmin & 1) != 0;
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

bool mayChangeRoutes() {
  std::ifstream in("/proc/self/status");
  std::stringstream text;
  text << in.rdbuf();
  return statusHasNetAdmin(text.str());
}

}  // namespace zt
