# Windows-only files (*_windows.cpp) cannot be built here; each gets a MinGW syntax check as a test.
# Such files include only the standard library, Windows headers, their own interface header and libcurl's
# headers (the same for every target, found after MinGW's own). A file that needs Qt (the client's
# Credential Manager store) is left to the real cross build of scripts/build-windows.
find_program(ZT_MINGW_CXX x86_64-w64-mingw32-g++-posix)
if(NOT ZT_MINGW_CXX)
  find_program(ZT_MINGW_CXX x86_64-w64-mingw32-g++)
endif()
if(ZT_MINGW_CXX)
  # libcurl's headers alone, without the rest of the host's include folder.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/mingw-include)
  file(CREATE_LINK ${CURL_INCLUDE_DIR}/curl ${CMAKE_BINARY_DIR}/mingw-include/curl SYMBOLIC)
  file(GLOB_RECURSE ZT_WINDOWS_SRC CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/server/*_windows.cpp ${PROJECT_SOURCE_DIR}/engine/*_windows.cpp
    ${PROJECT_SOURCE_DIR}/desk/*_windows.cpp)
  foreach(src ${ZT_WINDOWS_SRC})
    file(STRINGS ${src} zt_qt_includes REGEX "^#include <Q")
    if(zt_qt_includes)
      continue()
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" name ${rel})
    get_filename_component(dir ${src} DIRECTORY)
    # The include folders the file's own component builds with: the engine and the backend each have a
    # platform/ folder of their own, so neither may see the other's.
    if(rel MATCHES "^engine/")
      set(zt_includes -I${PROJECT_SOURCE_DIR}/engine/include -I${PROJECT_SOURCE_DIR}/engine/src)
    elseif(rel MATCHES "^server/")
      set(zt_includes -I${PROJECT_SOURCE_DIR}/server -I${PROJECT_SOURCE_DIR}/engine/include)
    else()
      set(zt_includes -I${PROJECT_SOURCE_DIR}/desk/core -I${PROJECT_SOURCE_DIR}/server)
    endif()
    add_test(NAME mingw_syntax_${name}
      COMMAND ${ZT_MINGW_CXX} -std=c++20 -fsyntax-only -Wall -Werror -I${dir} ${zt_includes}
        -idirafter ${CMAKE_BINARY_DIR}/mingw-include ${src})
  endforeach()
endif()
