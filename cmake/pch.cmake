# Precompiled headers for the third-party headers nearly every file of the backend, the engine and
# their tests includes (Asio, nlohmann/json, GoogleTest). Each kind of target shares one precompiled
# header built once by a donor library (REUSE_FROM), so a one-file test program pays nothing for it.
# GCC takes a precompiled header only with the same code-generation flags, hence one donor per
# position-independence. The client (Qt) builds without: its files share little beyond Qt itself.
# Off for fuzzing builds: their instrumented targets differ in flags from any shared donor.
if(ZT_BUILD_FUZZ)
  option(ZT_PCH "Precompile the heavy third-party headers" OFF)
else()
  option(ZT_PCH "Precompile the heavy third-party headers" ON)
endif()

set(ZT_PCH_LIB_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <thread> <unordered_map> <vector>
  <boost/asio/io_context.hpp> <boost/asio/ip/address.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/write.hpp>
  <nlohmann/json.hpp>)
set(ZT_PCH_TEST_HEADERS ${ZT_PCH_LIB_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)

# zt_pch_donor(<name> <pic ON|OFF> <headers...>)
function(zt_pch_donor name pic)
  file(WRITE ${CMAKE_BINARY_DIR}/pch/${name}.cpp "// precompiled header donor\n")
  add_library(${name} OBJECT ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  zt_warnings(${name})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ${pic})
  target_link_libraries(${name} PRIVATE zt_asio nlohmann_json::nlohmann_json)
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

# zt_precompile_headers(LIBS <targets...> TESTS <targets...>): called once, after every component.
function(zt_precompile_headers)
  if(NOT ZT_PCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 0 P "" "" "LIBS;TESTS")
  zt_pch_donor(zt_pch_lib OFF ${ZT_PCH_LIB_HEADERS})
  zt_pch_donor(zt_pch_lib_pic ON ${ZT_PCH_LIB_HEADERS})
  if(P_TESTS)
    zt_pch_donor(zt_pch_test OFF ${ZT_PCH_TEST_HEADERS})
    zt_test_code(zt_pch_test)
    target_link_libraries(zt_pch_test PRIVATE GTest::gtest GTest::gmock)
  endif()
  # The shared header declares Asio, whose error categories every file then refers to: each user links
  # Asio's compiled part, even one that does not use Asio itself.
  foreach(t ${P_LIBS})
    target_link_libraries(${t} PUBLIC zt_asio)
    get_target_property(pic ${t} POSITION_INDEPENDENT_CODE)
    if(pic)
      target_precompile_headers(${t} REUSE_FROM zt_pch_lib_pic)
    else()
      target_precompile_headers(${t} REUSE_FROM zt_pch_lib)
    endif()
  endforeach()
  foreach(t ${P_TESTS})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${t} PRIVATE zt_asio)
    else()
      target_link_libraries(${t} PUBLIC zt_asio)
    endif()
    target_precompile_headers(${t} REUSE_FROM zt_pch_test)
  endforeach()
endfunction()
