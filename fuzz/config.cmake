# Fuzz targets of the engine document: the template/document path (read, every transform, serialise) and
# the port-item parser of game lists. They link the backend's document library (server/document/), which
# needs nothing of the engine; with ZT_BUILD_FUZZ it is coverage-instrumented.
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
if(ZT_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(zt_document PRIVATE -fsanitize=fuzzer-no-link,address)
  target_link_options(zt_document INTERFACE -fsanitize=address)
endif()

zt_fuzz_target(template ${CMAKE_CURRENT_SOURCE_DIR}/template_fuzz.cpp zt_document)
zt_fuzz_target(portrules ${CMAKE_CURRENT_SOURCE_DIR}/portrules_fuzz.cpp zt_document)
