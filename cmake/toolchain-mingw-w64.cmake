# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model: std::thread and
# std::jthread need it). Libraries come only from the MinGW sysroot and the prefixes named in
# ZT_WIN_DEPS (set by scripts/build-windows), never from this machine's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_STRIP x86_64-w64-mingw32-strip CACHE FILEPATH "")

# try_compile projects read the toolchain again; the list of prefixes travels through the environment.
if(ZT_WIN_DEPS)
  set(ENV{ZT_WIN_DEPS} "${ZT_WIN_DEPS}")
endif()
string(REPLACE ":" ";" _zt_deps "$ENV{ZT_WIN_DEPS}")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${_zt_deps})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: no libgcc, libstdc++ or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
