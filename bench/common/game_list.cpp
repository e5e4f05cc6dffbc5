/*
 * Builds a fixed list of 300 entries as a JSON array: two written out by hand, then 298 generated
 * from the loop index. Nothing random goes in, so every call returns equal data and runs can be
 * compared.
 */
#include "game_list.h"

#include <fmt/format.h>

#include <iterator>

namespace bench {

nlohmann::json GameList() {
  static const char* kPorts[] = {"udp:3074-3079,tcp:3074",
                                 "udp:27000-27014,tcp:27036-27037",
                                 "tcp:1119,udp:1119,3724",
                                 "udp:5060-5062,udp:6250",
                                 "udp:7000-7500",
                                 "tcp:6112-6119,udp:6112-6119",
                                 "udp:9200-9300",
                                 "udp:30000-30009,tcp:30000",
                                 "udp:12000-12100",
                                 "",
                                 "udp:4379-4380",
                                 "udp:3478-3480,tcp:3478-3480",
                                 "udp:10000-10099",
                                 "tcp:5222-5223",
                                 "udp:20000-20100,tcp:20000"};
  nlohmann::json games = nlohmann::json::array();
  games.push_back({{"process", "bench-game.exe"}, {"tier", "pro"}, {"ports", "udp:27015"}});
  games.push_back({{"process", "bulk-fetch.bin"}, {"tier", "pro"}, {"ports", "tcp:8080"}});
  // For i = 16 this gives title016.exe, tier pro (16 % 3 = 1) and the second port string (16 % 15
  // = 1). As 15 is a multiple of 3, a given port string always meets the same tier.
  for (int i = 0; i < 298; ++i)
    games.push_back({{"process", fmt::format("title{:03}.exe", i)},
                     {"tier", i % 3 == 0 ? "free" : "pro"},
                     {"ports", kPorts[i % std::size(kPorts)]}});
  return games;
}

}  // namespace bench
