// Small engine documents on free loopback ports for the engine host tests, and probes of what runs.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace zt::testing {

// An unused loopback TCP port (bound to 0, then released).
inline uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool listening(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A document with a mixed inbound and the control API; `level` lets a test make a different document.
inline std::string engineDoc(uint16_t mixed, uint16_t api, const std::string& level = "error") {
  return fmt::format(
      R"({{"log":{{"level":"{}"}},"inbounds":[{{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":{}}}],)"
      R"("outbounds":[{{"type":"direct","tag":"direct"}}],"route":{{"final":"direct"}},)"
      R"("experimental":{{"clash_api":{{"external_controller":"127.0.0.1:{}","secret":""}}}}}})",
      level, mixed, api);
}

}  // namespace zt::testing
