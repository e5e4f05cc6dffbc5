// ZintrailServer: settles the process-wide settings, parses the command line, serves one of the two test
// dumps or else serves the control API until the process ends.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "api/api.h"
#include "cmdline.h"
#include "document/dumpcfg.h"
#include "log.h"
#include "platform/procattr.h"
#include "platform/runner.h"
#include "service/worker.h"
#include "settings.h"
#include "tunnel/key.h"

namespace {

// Background threads may still run; ending without static destructors keeps them from racing teardown.
[[noreturn]] void finish(int status) {
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

std::string getenvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string startCwd() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? "" : cwd.string();
}

int dumpConfig() {
  zt::logInit();
  auto out = zt::runDumpConfig();
  if (!out) {
    std::cerr << "dumpcfg: " << out.error().message << "\n";
    return 1;
  }
  std::cout << "__JSON__" << out.value() << "\n";
  return 0;
}

int dumpKey() {
  auto out = zt::dumpKeyJSON();
  if (!out) {
    zt::logFatal("密钥生成失败: " + out.error().message);
    return 1;
  }
  std::cout << out.value() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zt::forbidCoreDumps();
  auto& s = zt::settings();
  zt::readEnvironment(s, getenvOrEmpty);
  std::string argv0 = argc > 0 ? argv[0] : "ZintrailServer";
  s.runDir = zt::executableDir(zt::executablePath(), startCwd(), argv0);
  // Installed, the backend's own directory is read-only and the template lives in the data directory.
  if (!std::string_view(ZT_BACKEND_DATA_REL).empty() && !s.runDir.empty())
    s.dataDir = (s.runDir / ZT_BACKEND_DATA_REL).lexically_normal();

  auto cl = zt::parseCommandLine(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  using Outcome = zt::parsedCommandLine::Outcome;
  if (cl.outcome == Outcome::Help) {
    std::cerr << zt::usageText(argv0);
    finish(0);
  }
  if (cl.outcome == Outcome::Bad) {
    std::cerr << cl.error << "\n" << zt::usageText(argv0);
    finish(2);
  }
  if (!cl.flags.root.empty()) s.runDir = cl.flags.root;
  s.ownerHelper = cl.flags.ownerHelper;
  if (zt::Status st = zt::setWorkerBase(cl.flags.worker); !st) {
    std::cerr << st.error().message << "\n";
    finish(2);
  }

  if (cl.flags.cleanup) finish(zt::removeTunRouteLeftovers() < 0 ? 1 : 0);
  if (cl.flags.dumpcfg) finish(dumpConfig());
  if (cl.flags.dumpkey) finish(dumpKey());

  zt::logMsg("Zintrail 后端 v{}  root={}", zt::kVersion, s.runDir.string());
  zt::raiseOpenFileLimit();
  zt::boundRetainedMemory();
  zt::Status st = zt::run(cl.flags.addr);
  zt::logFatal("致命错误: " + (st ? std::string("服务意外结束") : st.error().message));
  finish(1);
}
