// The engine's owner lookup as a command, for tests that run it under another uid:
//   owner_probe <owner helper socket, or ""> <local ip> <local port>
// prints "<name>\t<path>" of the process holding the TCP socket bound there, or "none".
#include <cstdio>
#include <string>

#include "platform/process_lookup.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: owner_probe <helper socket or \"\"> <local ip> <local port>\n");
    return 2;
  }
  auto lookup = corvex::MakeProcessLookup(argv[1]);
  corvex::SocketQuery q;
  q.local_ip = argv[2];
  q.local_port = static_cast<uint16_t>(std::stoul(argv[3]));
  auto info = lookup->Find(q);
  if (!info) {
    std::printf("none\n");
    return 0;
  }
  std::printf("%s\t%s\n", info->name.c_str(), info->path.c_str());
  return 0;
}
