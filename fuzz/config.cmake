# Fuzz targets of the engine document: the template/document path (read, every transform, serialise) and
# the port-item parser of game lists. They build the document sources into their own library, so that
# with ZT_BUILD_FUZZ the code under test is coverage-instrumented and nothing of the engine is needed.
#
# Running them for a bounded time (clang only):
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
#         -DZT_BUILD_FUZZ=ON -DZT_BUILD_DESK=OFF -DZT_BUILD_BENCH=OFF
#   cmake --build build-fuzz --target fuzz_template fuzz_portrules -j2
#   mkdir -p /tmp/fz-template /tmp/fz-portrules
#   build-fuzz/fuzz/fuzz_template -max_total_time=120 -max_len=65536 -rss_limit_mb=2048 \
#         /tmp/fz-template fuzz/corpus/template
#   build-fuzz/fuzz/fuzz_portrules -max_total_time=60 -max_len=4096 /tmp/fz-portrules fuzz/corpus/portrules
# New inputs land in /tmp/fz-*; copy a crash input (crash-*) into fuzz/corpus/<name>/ once fixed, so the
# replay test (ctest -R fuzz_replay_) keeps covering it with any compiler.
set(ZT_DOC_FUZZ_SRC
  ${PROJECT_SOURCE_DIR}/server/jsonw.cpp
  ${PROJECT_SOURCE_DIR}/server/jsonread.cpp
  ${PROJECT_SOURCE_DIR}/server/game.cpp
  ${PROJECT_SOURCE_DIR}/server/config.cpp
  ${PROJECT_SOURCE_DIR}/server/config_rules.cpp
  ${PROJECT_SOURCE_DIR}/server/config_mode.cpp
  ${PROJECT_SOURCE_DIR}/server/settings.cpp)
add_library(zt_fuzz_doc STATIC ${ZT_DOC_FUZZ_SRC})
zt_warnings(zt_fuzz_doc)
target_include_directories(zt_fuzz_doc PUBLIC ${PROJECT_SOURCE_DIR}/server)
target_link_libraries(zt_fuzz_doc PUBLIC nlohmann_json::nlohmann_json fmt::fmt PkgConfig::RE2 Threads::Threads)
if(ZT_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(zt_fuzz_doc PRIVATE -fsanitize=fuzzer-no-link,address)
  target_link_options(zt_fuzz_doc INTERFACE -fsanitize=address)
endif()

zt_fuzz_target(template ${CMAKE_CURRENT_SOURCE_DIR}/template_fuzz.cpp zt_fuzz_doc)
zt_fuzz_target(portrules ${CMAKE_CURRENT_SOURCE_DIR}/portrules_fuzz.cpp zt_fuzz_doc)
