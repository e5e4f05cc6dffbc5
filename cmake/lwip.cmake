# lwIP for the engine: Debian's source built with our options (engine/src/netstack/port/lwipopts.h) by
# scripts/lwip, as the imported target PkgConfig::LWIP. A native build runs scripts/lwip here (it returns at
# once when its build exists); the Windows cross build gets the same recipe's build from scripts/build-windows,
# which points pkg-config at it.
if(NOT CMAKE_CROSSCOMPILING)
  set(ZT_LWIP_DIR "${PROJECT_SOURCE_DIR}/build-deps" CACHE PATH "Where scripts/lwip keeps its builds of lwIP")
  execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/lwip" "${ZT_LWIP_DIR}"
    OUTPUT_VARIABLE zt_lwip_prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE zt_lwip_status)
  if(NOT zt_lwip_status EQUAL 0 OR NOT EXISTS "${zt_lwip_prefix}/lib/pkgconfig/lwip.pc")
    message(FATAL_ERROR "lwIP: scripts/lwip ${ZT_LWIP_DIR} failed (its messages are above)")
  endif()
  # pkg-config's answers are cached: a new build (other options, another Debian version) is looked up afresh.
  if(NOT zt_lwip_prefix STREQUAL "${ZT_LWIP_PREFIX}")
    unset(__pkg_config_checked_LWIP CACHE)
    unset(pkgcfg_lib_LWIP_lwip CACHE)
    set(ZT_LWIP_PREFIX "${zt_lwip_prefix}" CACHE INTERNAL "the lwIP build this tree links")
  endif()
  # Only our build is visible, never Debian's liblwip-dev should it be installed.
  if(DEFINED ENV{PKG_CONFIG_LIBDIR})
    set(zt_pkg_config_libdir "$ENV{PKG_CONFIG_LIBDIR}")
  endif()
  set(ENV{PKG_CONFIG_LIBDIR} "${zt_lwip_prefix}/lib/pkgconfig")
  pkg_check_modules(LWIP REQUIRED IMPORTED_TARGET GLOBAL lwip)
  if(DEFINED zt_pkg_config_libdir)
    set(ENV{PKG_CONFIG_LIBDIR} "${zt_pkg_config_libdir}")
  else()
    unset(ENV{PKG_CONFIG_LIBDIR})
  endif()
  message(STATUS "lwIP: ${zt_lwip_prefix}")
  # Changing the options or the recipe configures again, which builds lwIP again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/engine/src/netstack/port/lwipopts.h" "${PROJECT_SOURCE_DIR}/scripts/lwip"
    "${PROJECT_SOURCE_DIR}/scripts/lib/debian-source.sh")
else()
  pkg_check_modules(LWIP REQUIRED IMPORTED_TARGET GLOBAL lwip)
endif()
