# Per-OS source selection, the same in every component. A concern's platform code lives in files named
# <stem>_windows.cpp, <stem>_macos.cpp, <stem>_linux.cpp and <stem>_default.cpp; the build keeps the one of
# this platform (WIN32, APPLE, Linux) and falls back to <stem>_default.cpp where the concern has none.
if(WIN32)
  set(ZT_PLATFORM windows)
elseif(APPLE)
  set(ZT_PLATFORM macos)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(ZT_PLATFORM linux)
else()
  set(ZT_PLATFORM "")
endif()

# zt_select_platform_sources(<list variable>): filters the list in place. The list names every per-OS file
# of a concern; <stem>_default.cpp stays when the list has no <stem>_<this platform>.cpp.
function(zt_select_platform_sources var)
  set(kept "")
  foreach(src IN LISTS ${var})
    if(src MATCHES "^(.*)_(windows|macos|linux|default)\\.cpp$")
      set(stem ${CMAKE_MATCH_1})
      set(os ${CMAKE_MATCH_2})
      if(ZT_PLATFORM AND os STREQUAL ZT_PLATFORM)
        list(APPEND kept ${src})
      elseif(os STREQUAL "default" AND NOT "${stem}_${ZT_PLATFORM}.cpp" IN_LIST ${var})
        list(APPEND kept ${src})
      endif()
    else()
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()
