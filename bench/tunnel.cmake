# Tunnel benchmark: full mode as the product ships it (the real backend as root in a network namespace, the
# packaged template, the local service stand-in) and our WireGuard endpoint alone, both against a
# wireguard-go client of the same relay (tools/relay). Run as root: build/bench/bench_tunnel [runs].
add_executable(bench_tunnel ${CMAKE_CURRENT_SOURCE_DIR}/tunnel/tunnel_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tunnel/rig.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tunnel/roles.cpp ${CMAKE_CURRENT_SOURCE_DIR}/proxy/procs.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/common/game_list.cpp)
zt_warnings(bench_tunnel)
target_include_directories(bench_tunnel PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/proxy ${CMAKE_CURRENT_SOURCE_DIR}/common
  ${PROJECT_SOURCE_DIR}/engine/src ${PROJECT_SOURCE_DIR}/engine/tests/wireguard)
target_link_libraries(bench_tunnel PRIVATE corvex_wireguard corvex_netstack zt_relay_fixture fmt::fmt
  nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(bench_tunnel PRIVATE BENCH_BACKEND="$<TARGET_FILE:ZintrailServer>"
  BENCH_DEVSERVICE="$<TARGET_FILE:zt-devservice>" BENCH_TEMPLATE="${PROJECT_SOURCE_DIR}/packaging/zt-core-tun.json")
add_dependencies(bench_tunnel ZintrailServer zt-devservice)
