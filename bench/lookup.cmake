# One owner lookup (which process owns a local socket) on a machine whose TCP table holds 10,000
# TIME_WAIT rows, as a busy desktop's does: build/bench/bench_owner_lookup
add_executable(bench_owner_lookup ${CMAKE_CURRENT_SOURCE_DIR}/lookup/owner_lookup.cpp)
zt_warnings(bench_owner_lookup)
target_include_directories(bench_owner_lookup PRIVATE ${PROJECT_SOURCE_DIR}/engine/src)
target_link_libraries(bench_owner_lookup PRIVATE corvex benchmark::benchmark)
