# Engine parsers of outside input that are pure functions over bytes: DNS messages, the protocol
# sniffers, the Clash API's request targets and delay URLs, the TUN's flow table, and the owner helper's
# requests and answers. Their sources are built into a library of their own, so that nothing else of the
# engine is built.
#
# Running them (clang only; a second build folder so the ordinary build keeps its compiler):
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
#         -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DZT_BUILD_FUZZ=ON -DZT_BUILD_DESK=OFF -DZT_BUILD_BENCH=OFF
#   cmake --build build-fuzz --target fuzz_engine_dns_message fuzz_engine_sniff fuzz_engine_clashapi_url
#   mkdir -p /tmp/fz-dns && nice -n 19 build-fuzz/fuzz/fuzz_engine_dns_message -max_total_time=300 \
#         /tmp/fz-dns fuzz/corpus/engine_dns_message
set(ZT_ENGINE_PARSER_SRC
  ${PROJECT_SOURCE_DIR}/engine/src/dns/message.cpp
  ${PROJECT_SOURCE_DIR}/engine/src/route/sniff.cpp
  ${PROJECT_SOURCE_DIR}/engine/src/clashapi/urlparts.cpp
  ${PROJECT_SOURCE_DIR}/engine/src/tun/flow_nat.cpp
  ${PROJECT_SOURCE_DIR}/engine/src/platform/owner_wire.cpp)
add_library(zt_fuzz_engine_parsers STATIC ${ZT_ENGINE_PARSER_SRC})
zt_warnings(zt_fuzz_engine_parsers)
target_include_directories(zt_fuzz_engine_parsers PUBLIC ${PROJECT_SOURCE_DIR}/engine/src)
target_link_libraries(zt_fuzz_engine_parsers PUBLIC zt_asio)

foreach(name engine_dns_message engine_sniff engine_clashapi_url engine_flow_nat engine_owner_wire)
  zt_fuzz_target(${name} ${CMAKE_CURRENT_SOURCE_DIR}/engine/${name}.cpp zt_fuzz_engine_parsers)
endforeach()
