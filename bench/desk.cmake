# Client benchmark: the window's event-loop lag against a prompt and a late backend (bench/desk/ui_latency.cpp).
# bench/desk/run drives it together with the real client's start-up time, idle CPU and memory.
#   build/bench/bench_desk_ui [seconds-per-phase] [slow-answer-seconds]
if(ZT_BUILD_DESK)
  # Qt's imported targets live in the directory that found them; the client's link needs them here too.
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Network)
  add_executable(bench_desk_ui ${CMAKE_CURRENT_SOURCE_DIR}/desk/ui_latency.cpp
    ${PROJECT_SOURCE_DIR}/desk/tests/core/test_http_server.cpp)
  zt_warnings(bench_desk_ui)
  target_include_directories(bench_desk_ui PRIVATE ${PROJECT_SOURCE_DIR}/desk/tests/core)
  target_link_libraries(bench_desk_ui PRIVATE deskui)
endif()
