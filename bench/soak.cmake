# Full-mode soak: the real backend as root in a desktop namespace of tools/relay's fixture, long downloads
# beside connection churn and UDP through the tunnel and direct for a few minutes, then an idle while; it
# reports what broke, the backend's memory along the way and its CPU. Run as root: build/bench/bench_soak [s].
add_executable(bench_soak ${CMAKE_CURRENT_SOURCE_DIR}/soak/soak_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tunnel/rig.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tunnel/roles.cpp ${CMAKE_CURRENT_SOURCE_DIR}/proxy/procs.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/common/game_list.cpp)
zt_warnings(bench_soak)
target_include_directories(bench_soak PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tunnel ${CMAKE_CURRENT_SOURCE_DIR}/proxy
  ${CMAKE_CURRENT_SOURCE_DIR}/common ${PROJECT_SOURCE_DIR}/engine/src)
target_link_libraries(bench_soak PRIVATE corvex_wireguard corvex_netstack zt_relay_fixture fmt::fmt nlohmann_json::nlohmann_json
  Threads::Threads)
target_compile_definitions(bench_soak PRIVATE BENCH_BACKEND="$<TARGET_FILE:ZintrailServer>"
  BENCH_DEVSERVICE="$<TARGET_FILE:zt-devservice>" BENCH_TEMPLATE="${PROJECT_SOURCE_DIR}/packaging/zt-core-tun.json")
add_dependencies(bench_soak ZintrailServer zt-devservice)
