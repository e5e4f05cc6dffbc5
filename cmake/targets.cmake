# Test code is built without optimisation: it drives the optimised libraries, and optimising the tests'
# own code (GoogleTest's macros and matchers, fixtures) cost as much build time as the whole product.
function(zt_test_code target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# The test programs of a folder: one per <name>_test.cpp. Any other .cpp file there stops the configure
# step, so a misnamed test file fails loudly instead of silently not being built; helpers live in
# subfolders.
function(zt_test_programs out dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(src ${sources})
    if(NOT src MATCHES "_test\\.cpp$")
      message(FATAL_ERROR "${src}: a test folder holds only <name>_test.cpp programs; move helpers to a subfolder")
    endif()
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# One way to declare a GoogleTest program: every component's tests go through zt_add_gtest, so a test
# program is built, warned about and registered with ctest the same everywhere.
#
# zt_add_gtest(<target> <sources...>
#   [LIBS <libraries...>]             linked privately (GTest's own libraries are the caller's choice)
#   [INCLUDES <dirs...>] [DEFINES <definitions...>] [DEPENDS <targets built first...>]
#   [LAUNCHER_ENV <VAR=value...>]     run the program (discovery and tests) under `env` with these; a
#                                     discovered test's ENVIRONMENT property would keep only the first of a list
#   [PRE_TEST]                        list the program's tests when ctest runs, not after each build
#   [DISCOVERY_TIMEOUT <s>]           30 unless given
#   [TEST_PREFIX <prefix>] [WORKING_DIRECTORY <dir>]
#   [PROPERTIES <name value...>])     set on every discovered test
function(zt_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 T "PRE_TEST" "DISCOVERY_TIMEOUT;TEST_PREFIX;WORKING_DIRECTORY"
    "LIBS;INCLUDES;DEFINES;DEPENDS;LAUNCHER_ENV;PROPERTIES")
  if(NOT T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zt_add_gtest(${target}): no sources")
  endif()
  add_executable(${target} ${T_UNPARSED_ARGUMENTS})
  zt_warnings(${target})
  zt_test_code(${target})
  set_property(GLOBAL APPEND PROPERTY ZT_GTEST_TARGETS ${target})
  target_link_libraries(${target} PRIVATE ${T_LIBS})
  if(T_INCLUDES)
    target_include_directories(${target} PRIVATE ${T_INCLUDES})
  endif()
  if(T_DEFINES)
    target_compile_definitions(${target} PRIVATE ${T_DEFINES})
  endif()
  if(T_DEPENDS)
    add_dependencies(${target} ${T_DEPENDS})
  endif()
  if(CMAKE_CROSSCOMPILING)
    # A Windows program cannot be listed here: the native build's ctest runs it under Wine instead.
    set_property(GLOBAL APPEND PROPERTY ZT_WINE_TESTS ${target})
    return()
  endif()
  if(T_LAUNCHER_ENV)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "env;${T_LAUNCHER_ENV}")
  endif()
  if(NOT T_DISCOVERY_TIMEOUT)
    set(T_DISCOVERY_TIMEOUT 30)
  endif()
  set(discover DISCOVERY_TIMEOUT ${T_DISCOVERY_TIMEOUT})
  if(T_PRE_TEST)
    list(APPEND discover DISCOVERY_MODE PRE_TEST)
  endif()
  if(T_TEST_PREFIX)
    list(APPEND discover TEST_PREFIX ${T_TEST_PREFIX})
  endif()
  if(T_WORKING_DIRECTORY)
    list(APPEND discover WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  endif()
  if(T_PROPERTIES)
    list(APPEND discover PROPERTIES ${T_PROPERTIES})
  endif()
  gtest_discover_tests(${target} ${discover})
endfunction()

# One way to declare a library of our own: its sources listed (no glob, so a misnamed file fails the configure
# step), this platform's per-OS files kept (zt_select_platform_sources), our warnings on.
#
# zt_add_component(<target> STATIC|OBJECT <sources...>
#   [INCLUDES <dirs...>]              public include directories
#   [PRIVATE_INCLUDES <dirs...>]
#   [LIBS <libraries...>]             linked publicly
#   [PROPERTIES <name value...>])     target properties
# A keyword may come more than once (a component's shared settings in a variable, then its own).
function(zt_add_component target kind)
  cmake_parse_arguments(PARSE_ARGV 2 C "" "" "INCLUDES;PRIVATE_INCLUDES;LIBS;PROPERTIES")
  set(sources ${C_UNPARSED_ARGUMENTS})
  if(NOT sources)
    message(FATAL_ERROR "zt_add_component(${target}): no sources")
  endif()
  zt_select_platform_sources(sources)
  add_library(${target} ${kind} ${sources})
  zt_warnings(${target})
  if(C_INCLUDES)
    target_include_directories(${target} PUBLIC ${C_INCLUDES})
  endif()
  if(C_PRIVATE_INCLUDES)
    target_include_directories(${target} PRIVATE ${C_PRIVATE_INCLUDES})
  endif()
  target_link_libraries(${target} PUBLIC ${C_LIBS})
  if(C_PROPERTIES)
    set_target_properties(${target} PROPERTIES ${C_PROPERTIES})
  endif()
endfunction()
