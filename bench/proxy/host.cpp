// Runs one corvex engine from a document file until SIGTERM or SIGINT, so the proxy benchmark can
// measure the engine as a process of its own (its resident memory above all).
//   corvex_bench_host <document.json>
#include <corvex/engine.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <document.json>\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before any engine thread starts, so every thread inherits the mask and sigwait gets them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream doc;
  doc << in.rdbuf();
  auto registry = corvex::DefaultRegistry();
  auto options = corvex::ParseOptions(registry, doc.str());
  if (!options.ok()) {
    std::fprintf(stderr, "parse: %s\n", options.error().message.c_str());
    return 1;
  }
  auto engine = corvex::Engine::Create(registry, options.take());
  if (!engine.ok()) {
    std::fprintf(stderr, "create: %s\n", engine.error().message.c_str());
    return 1;
  }
  if (auto st = engine.value()->Start(); !st.ok()) {
    std::fprintf(stderr, "start: %s\n", st.message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  engine.value()->Close();
  return 0;
}
