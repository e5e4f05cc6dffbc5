# Tunnel throughput and latency: our WireGuard endpoint against wireguard-go, both talking to the relay
# (tools/relay) in network namespaces this program creates. Run as root: build/bench/bench_tunnel [MB].
add_executable(bench_tunnel ${CMAKE_CURRENT_SOURCE_DIR}/tunnel/tunnel_bench.cpp)
zt_warnings(bench_tunnel)
target_include_directories(bench_tunnel PRIVATE ${PROJECT_SOURCE_DIR}/engine/src ${PROJECT_SOURCE_DIR}/engine/tests/wireguard)
target_link_libraries(bench_tunnel PRIVATE corvex zt_relay_fixture GTest::gtest)
