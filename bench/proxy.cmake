# Proxy benchmark: corvex's mixed inbound against v2ray on loopback (see bench/proxy/main.cpp).
#   build/bench/bench_proxy [seconds-per-phase]
if(TARGET corvex)
  add_executable(corvex_bench_host ${CMAKE_CURRENT_SOURCE_DIR}/proxy/host.cpp)
  zt_warnings(corvex_bench_host)
  target_link_libraries(corvex_bench_host PRIVATE corvex)

  add_executable(bench_proxy ${CMAKE_CURRENT_SOURCE_DIR}/proxy/main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/proxy/load.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/proxy/procs.cpp)
  zt_warnings(bench_proxy)
  target_link_libraries(bench_proxy PRIVATE Boost::headers fmt::fmt Threads::Threads)
  target_compile_definitions(bench_proxy PRIVATE BENCH_PROXY_HOST="$<TARGET_FILE:corvex_bench_host>")
  add_dependencies(bench_proxy corvex_bench_host)
endif()
