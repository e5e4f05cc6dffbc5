# Proxy benchmark: the backend hosting corvex in split mode with the packaged template and a game list,
# against v2ray and microsocks on loopback (see bench/proxy/main.cpp).
#   build/bench/bench_proxy [seconds-per-phase]
add_executable(bench_proxy ${CMAKE_CURRENT_SOURCE_DIR}/proxy/main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/proxy/load.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/proxy/procs.cpp ${CMAKE_CURRENT_SOURCE_DIR}/common/game_list.cpp)
zt_warnings(bench_proxy)
target_include_directories(bench_proxy PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/common)
target_link_libraries(bench_proxy PRIVATE zt_asio fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(bench_proxy PRIVATE BENCH_BACKEND="$<TARGET_FILE:ZintrailServer>"
  BENCH_TEMPLATE="${PROJECT_SOURCE_DIR}/packaging/zt-core-tun.json")
add_dependencies(bench_proxy ZintrailServer)
