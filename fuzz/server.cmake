# Fuzz targets of the backend's parsers of outside input: the control API's request handler (what any
# local process or web page can send), the remote service's answers (what a service, or whoever answers
# in its place, can send) and the outputs of the system tools the backend reads (route print, wg,
# PowerShell's connection list, tasklist). The sources under test are built into a library of their
# own (beside the document library), so that neither the engine nor a network is needed.
# fuzz/server/stubs.cpp stands in for the process runner, the log and the learner's filters.
#
# Running them for a bounded time (clang only; configure as in fuzz/config.cmake):
#   cmake --build build-fuzz --target fuzz_control_api fuzz_service_answers fuzz_tool_outputs -j2
#   mkdir -p /tmp/fz-control_api
#   nice -n 19 build-fuzz/fuzz/fuzz_control_api -max_total_time=300 -max_len=4096 -close_fd_mask=2 \
#         /tmp/fz-control_api fuzz/corpus/control_api
# (the same for service_answers and tool_outputs). Copy a crash input into fuzz/corpus/<name>/ once fixed.
set(ZT_SERVER_FUZZ_SRC
  ${PROJECT_SOURCE_DIR}/server/api/handler.cpp
  ${PROJECT_SOURCE_DIR}/server/service/answers.cpp
  ${PROJECT_SOURCE_DIR}/server/service/wiredecode.cpp
  ${PROJECT_SOURCE_DIR}/server/tunnel/endpoint.cpp
  ${PROJECT_SOURCE_DIR}/server/tunnel/key.cpp
  ${PROJECT_SOURCE_DIR}/server/tunnel/kerneltun.cpp
  ${PROJECT_SOURCE_DIR}/server/tunnel/hostroute.cpp
  ${PROJECT_SOURCE_DIR}/server/platform/runner.cpp
  ${PROJECT_SOURCE_DIR}/server/platform/netif_default.cpp
  ${PROJECT_SOURCE_DIR}/server/monitor/learner_commands.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server/stubs.cpp)
add_library(zt_fuzz_server STATIC ${ZT_SERVER_FUZZ_SRC})
zt_warnings(zt_fuzz_server)
target_include_directories(zt_fuzz_server PUBLIC ${PROJECT_SOURCE_DIR}/server ${PROJECT_SOURCE_DIR}/engine/include)
target_link_libraries(zt_fuzz_server PUBLIC zt_document zt_peer zt_buildcfg zt_asio OpenSSL::Crypto)

foreach(name control_api service_answers tool_outputs)
  zt_fuzz_target(${name} ${CMAKE_CURRENT_SOURCE_DIR}/server/${name}.cpp zt_fuzz_server)
endforeach()
