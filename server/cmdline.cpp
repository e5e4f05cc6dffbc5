#include "cmdline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace zt {

namespace {

// One row per flag. A new row also needs a branch in `assign`, which ignores names it does not
// know, and `defaultText` is display text that must be kept equal to the initial value in
// commandLine.
struct flagDef {
  const char* name;
  bool isBool;
  const char* usage;
  const char* defaultText;  // shown when non-empty
};

// Sorted by name, the order the usage lists them in.
constexpr flagDef kFlags[] = {
    {"addr", false, "本地 API 监听地址", "127.0.0.1:8090"},
    {"cleanup", true, "清除内核残留的 TUN 路由与策略规则后退出 (服务停止后运行)", ""},
    {"dumpcfg", true, "测试用: 导出配置组装结果 (跨语言对拍)", ""},
    {"dumpkey", true, "测试用: 输出一组密钥对后退出", ""},
    {"owner-helper", false, "进程归属查询助手的套接字 (Linux: 按进程名匹配其他用户的程序)", ""},
    {"root", false, "覆盖运行目录 (默认取 EXE 所在目录)", ""},
    {"worker", false, "测试用: 远端服务地址 (只接受内置地址; 服务地址为本机的构建另接受本机地址)", ""},
};

// Accepts exactly these twelve spellings; others, such as "yes" or "tRUE", give nullopt, which the
// caller reports as a parse error.
std::optional<bool> parseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

void assign(commandLine& cl, const std::string& name, const std::string& value, bool b) {
  if (name == "addr")
    cl.addr = value;
  else if (name == "root")
    cl.root = value;
  else if (name == "worker")
    cl.worker = value;
  else if (name == "cleanup")
    cl.cleanup = b;
  else if (name == "owner-helper")
    cl.ownerHelper = value;
  else if (name == "dumpkey")
    cl.dumpkey = b;
  else if (name == "dumpcfg")
    cl.dumpcfg = b;
}

parsedCommandLine bad(std::string error) { return {parsedCommandLine::Outcome::Bad, {}, std::move(error)}; }

// Once a non-space character is found the backward search must succeed too: "  a b " has its first
// at 2 and last at 4, so three characters are kept.
std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The size check must come first, since std::equal reads as many characters of `b` as `a` has. The
// casts keep bytes above 127 from reaching tolower as negative values.
bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

parsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
  parsedCommandLine out;
  for (std::size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag argument ends the flags
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string name = a.substr(dashes);
    // Rejects "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + a);
    std::optional<std::string> value;
    // Splits at the first '=', so "-root=a=b" yields "a=b", and "-root=" yields an empty value
    // that still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto def = std::find_if(std::begin(kFlags), std::end(kFlags), [&](const flagDef& f) { return name == f.name; });
    if (def == std::end(kFlags)) {
      if (name == "h" || name == "help") return {parsedCommandLine::Outcome::Help, {}, ""};
      return bad("flag provided but not defined: -" + name);
    }
    if (def->isBool) {
      // A boolean does not consume the next argument: in "-dumpkey false" the flag becomes true
      // and "false" then ends the flags.
      auto b = value ? parseBool(*value) : std::optional<bool>(true);
      if (!b) return bad(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      assign(out.flags, name, "", *b);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, so "-root -dumpkey" sets the root to
      // "-dumpkey".
      value = args[++i];
    }
    assign(out.flags, name, *value, false);
  }
  return out;
}

std::string usageText(const std::string& program) {
  std::string u = "Usage of " + program + ":\n";
  for (const auto& f : kFlags) {
    u += fmt::format("  -{}{}\n    \t{}", f.name, f.isBool ? "" : " string", f.usage);
    if (*f.defaultText) u += fmt::format(" (default \"{}\")", f.defaultText);
    u += "\n";
  }
  return u;
}

void readEnvironment(ProcessSettings& s, const std::function<std::string(const char*)>& getenv) {
  s.localCfgPath = trimSpace(getenv("ZDESK_LOCAL_CFG"));
  std::string sim = getenv("ZDESK_SIMULATE");
  s.simulateMode = sim == "1" || equalFold(sim, "true");
  s.startupToken = getenv("WA_TOKEN");
}

std::filesystem::path executableDir(const std::string& exePath, const std::string& startCwd, const std::string& argv0) {
  std::string p = exePath;
  // Absolute in this platform's sense: "C:\\..." on Windows, "/..." elsewhere.
  if (!p.empty() && !std::filesystem::path(p).is_absolute()) {
    // Without a working directory a relative path cannot be resolved, so it is cleared to let
    // argv0 take over below.
    if (startCwd.empty()) {
      p.clear();
    } else {
      if (p.starts_with("./")) p = p.substr(2);
      p = (std::filesystem::path(startCwd) / p).string();
    }
  }
  if (p.empty()) p = argv0;
  auto dir = std::filesystem::path(p).parent_path();
  // A bare program name has no parent path, and "." keeps the result usable as a directory.
  return dir.empty() ? std::filesystem::path(".") : dir;
}

}  // namespace zt
