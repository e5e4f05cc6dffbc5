# The TUN device's own throughput: a TCP stream through a TUN in a namespace and back, read and written
# by one thread, with and without offloads. Run as root: build/bench/bench_tun [MB].
add_executable(bench_tun ${CMAKE_CURRENT_SOURCE_DIR}/tun/tun_bench.cpp)
zt_warnings(bench_tun)
target_include_directories(bench_tun PRIVATE ${PROJECT_SOURCE_DIR}/engine/src ${PROJECT_SOURCE_DIR}/engine/tests/wireguard)
# The whole engine library: the TUN part's objects refer to the engine's streams and tracker, and a static
# library brings in only what the benchmark uses.
target_link_libraries(bench_tun PRIVATE corvex zt_relay_fixture GTest::gtest)
