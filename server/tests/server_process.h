// The real ZintrailServer binary as a child process for the session tests: its own run directory with
// the shipped engine template, a free loopback control port, and calls to its control API.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devservice_fixture.h"
#include "engine_doc.h"
#include "service/httpclient.h"

namespace zt::testing {

inline std::string sourceDir() {
  const char* d = std::getenv("ZT_SOURCE_DIR");
  return d ? d : ".";
}

inline std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Copies the shipped engine template into `dir`.
inline void copyTemplate(const fs::path& dir) {
  fs::copy_file(fs::path(sourceDir()) / "packaging" / "zt-core-tun.json", dir / "zt-core-tun.json",
                fs::copy_options::overwrite_existing);
}

// Starts the backend binary `args[0]` with the backend's own environment switches cleared and `env`
// added; its standard output and error go to the given files ("" keeps the test's own). The child's
// pid, or -1 when it could not be started.
inline pid_t spawnBackend(std::vector<std::string> args, const std::map<std::string, std::string>& env,
                          const fs::path& stdoutFile, const fs::path& stderrFile) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    if (name != "ZDESK_SIMULATE" && name != "ZDESK_LOCAL_CFG" && name != "WA_TOKEN" && name != "ZT_TUNNEL")
      envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : envs) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!stdoutFile.empty())
    posix_spawn_file_actions_addopen(&fa, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!stderrFile.empty())
    posix_spawn_file_actions_addopen(&fa, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

class ServerProcess {
 public:
  // Starts the binary with the backend's own environment switches cleared, then `env` added.
  explicit ServerProcess(const std::map<std::string, std::string>& env = {}) {
    const char* bin = std::getenv("ZT_SERVER_BIN");
    if (!bin) {
      ADD_FAILURE() << "ZT_SERVER_BIN is not set";
      return;
    }
    copyTemplate(dir_.path);
    port_ = freeLoopbackPort();
    std::vector<std::string> args = {bin, "-root", dir_.path.string(), "-addr", "127.0.0.1:" + std::to_string(port_)};
    pid_ = spawnBackend(args, env, {}, dir_.path / "stderr");
    for (int i = 0; i < 250 && pid_ > 0 && !listening(port_); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!listening(port_)) ADD_FAILURE() << "ZintrailServer did not listen: " << readText(dir_.path / "stderr");
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = {}) const {
    httpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.timeout = std::chrono::seconds(40);
    if (!body.is_null()) req.body = body.dump();
    httpReply r = httpClient::send(req);
    if (r.err) return {{"transport_error", r.err->message}};
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  std::string log() const { return call("GET", "/api/log").value("log", ""); }

  // The exit status, or -1 when the process did not end within `limit`.
  int waitExit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
  const fs::path& dir() const { return dir_.path; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zt::testing
