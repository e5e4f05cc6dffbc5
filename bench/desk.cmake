# Client benchmark: the window's event-loop lag against a prompt and a late backend (bench/desk/ui_latency.cpp).
# bench/desk/run drives it together with the real client's start-up time, idle CPU and memory.
#   build/bench/bench_desk_ui [seconds-per-phase] [slow-answer-seconds]
if(ZT_BUILD_DESK)
  # Qt's imported targets live in the directory that found them; the client's link needs them here too.
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Network)
  # The client tests' loopback HTTP server, with its per-OS socket calls.
  set(bench_desk_http test_http_server.cpp test_sockets_default.cpp test_sockets_windows.cpp)
  zt_select_platform_sources(bench_desk_http)
  list(TRANSFORM bench_desk_http PREPEND ${PROJECT_SOURCE_DIR}/desk/tests/core/)
  add_executable(bench_desk_ui ${CMAKE_CURRENT_SOURCE_DIR}/desk/ui_latency.cpp ${bench_desk_http})
  zt_warnings(bench_desk_ui)
  target_include_directories(bench_desk_ui PRIVATE ${PROJECT_SOURCE_DIR}/desk/tests/core)
  target_link_libraries(bench_desk_ui PRIVATE deskui)
endif()
