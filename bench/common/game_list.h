// A game list as the service hands one out, shared by the benchmarks that start the backend.
#pragma once

#include <nlohmann/json.hpp>

namespace bench {

// A few hundred titles with their port rules (a third on the free tier, some without ports), and the
// benchmark's own two entries first: "bench-game.exe" with udp:27015 and "bulk-fetch.bin" with tcp:8080.
nlohmann::json GameList();

}  // namespace bench
