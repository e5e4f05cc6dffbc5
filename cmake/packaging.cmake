# Install rules and packages. Three layouts of the same files:
#   component "zintrail": the Linux (FHS) layout, the default installation and the Debian package (CPack DEB
#                         with the backend's systemd unit and maintainer scripts);
#   component "windows":  one folder, what the NSIS installer lays out;
#   component "macos":    the Zintrail.app bundle.
# The layouts of other platforms stay out of the default installation, so `cmake --install --component`
# can lay each of them out under a temporary prefix wherever the build runs.
include(${CMAKE_CURRENT_LIST_DIR}/layout.cmake)

set(ZT_PKG_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(ZT_PKG_BUILD ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${ZT_PKG_BUILD})

# Debian wants the changelog compressed reproducibly (no name, no time stamp) at the highest level.
execute_process(COMMAND gzip -9nc ${ZT_PKG_DIR}/linux/changelog
  OUTPUT_FILE ${ZT_PKG_BUILD}/changelog.gz RESULT_VARIABLE zt_gzip_rc)
if(NOT zt_gzip_rc EQUAL 0)
  message(FATAL_ERROR "gzip of packaging/linux/changelog failed")
endif()
configure_file(${ZT_PKG_DIR}/macos/Info.plist.in ${ZT_PKG_BUILD}/Info.plist @ONLY)
configure_file(${ZT_PKG_DIR}/linux/copyright ${ZT_PKG_BUILD}/LICENSE.txt COPYONLY)

# zt_install_layout(<component> <platform-is-this-one> <program-dir> <backend-dir> <data-dir> <doc-dir>)
function(zt_install_layout component native bin backend data doc)
  set(scope COMPONENT ${component})
  if(NOT native)
    list(APPEND scope EXCLUDE_FROM_ALL)
  endif()
  install(TARGETS ZintrailServer RUNTIME DESTINATION ${backend} ${scope})
  if(ZT_BUILD_DESK)
    install(TARGETS zintrail-desk RUNTIME DESTINATION ${bin} ${scope})
  endif()
  install(FILES ${ZT_PKG_DIR}/zt-core-tun.json ${ZT_PKG_DIR}/gamecontroller.png DESTINATION ${data} ${scope})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${doc} ${scope})
endfunction()

set(ZT_IS_LINUX OFF)
if(UNIX AND NOT APPLE)
  set(ZT_IS_LINUX ON)
endif()

zt_install_layout(zintrail ${ZT_IS_LINUX} ${ZT_INSTALL_BIN} ${ZT_INSTALL_BACKEND} ${ZT_INSTALL_DATA} share/doc/zintrail)
set(ZT_LINUX_SCOPE COMPONENT zintrail)
if(NOT ZT_IS_LINUX)
  list(APPEND ZT_LINUX_SCOPE EXCLUDE_FROM_ALL)
endif()
install(FILES ${ZT_PKG_DIR}/zintrail-desk.desktop DESTINATION share/applications ${ZT_LINUX_SCOPE})
install(FILES ${ZT_PKG_DIR}/gamecontroller.png DESTINATION share/icons/hicolor/128x128/apps
  RENAME zintrail-desk.png ${ZT_LINUX_SCOPE})
install(FILES ${ZT_PKG_DIR}/linux/copyright ${ZT_PKG_BUILD}/changelog.gz DESTINATION share/doc/zintrail
  ${ZT_LINUX_SCOPE})
install(FILES ${ZT_PKG_DIR}/linux/zintrail.service ${ZT_PKG_DIR}/linux/zintrail-owner.service
  DESTINATION lib/systemd/system ${ZT_LINUX_SCOPE})
# The owner helper: the one program of the package that may read other users' /proc/<pid>/fdinfo, run by
# its own unit so that the backend's needs no CAP_SYS_PTRACE.
if(TARGET corvex-owner)
  install(TARGETS corvex-owner RUNTIME DESTINATION ${ZT_INSTALL_BACKEND} ${ZT_LINUX_SCOPE})
endif()

set(ZT_IS_WINDOWS OFF)
if(WIN32)
  set(ZT_IS_WINDOWS ON)
endif()
set(ZT_IS_MACOS OFF)
if(APPLE)
  set(ZT_IS_MACOS ON)
endif()
zt_install_layout(windows ${ZT_IS_WINDOWS} . . . .)
set(ZT_WINDOWS_SCOPE COMPONENT windows)
if(NOT WIN32)
  list(APPEND ZT_WINDOWS_SCOPE EXCLUDE_FROM_ALL)
endif()
install(FILES ${ZT_PKG_BUILD}/LICENSE.txt DESTINATION . ${ZT_WINDOWS_SCOPE})

zt_install_layout(macos ${ZT_IS_MACOS} Zintrail.app/Contents/MacOS Zintrail.app/Contents/MacOS
  Zintrail.app/Contents/Resources Zintrail.app/Contents/Resources)
set(ZT_MACOS_SCOPE COMPONENT macos)
if(NOT APPLE)
  list(APPEND ZT_MACOS_SCOPE EXCLUDE_FROM_ALL)
endif()
install(FILES ${ZT_PKG_BUILD}/Info.plist DESTINATION Zintrail.app/Contents ${ZT_MACOS_SCOPE})
install(FILES ${ZT_PKG_BUILD}/LICENSE.txt DESTINATION Zintrail.app/Contents/Resources ${ZT_MACOS_SCOPE})

# ---- CPack ----
set(CPACK_PACKAGE_NAME zintrail)
set(CPACK_PACKAGE_VENDOR "Zintrail")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Zintrail developers <dev@zintrail.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "game traffic accelerator")
set(CPACK_PACKAGE_DESCRIPTION "Zintrail sends the traffic of the games its service lists through a
WireGuard tunnel to a relay node, while all other traffic keeps its direct
route. The backend runs as a system service; the desktop client signs in,
shows the relay nodes and switches acceleration on and off.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://zintrail.net")
set(CPACK_RESOURCE_FILE_LICENSE ${ZT_PKG_BUILD}/LICENSE.txt)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Zintrail)

if(ZT_IS_LINUX)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The dependencies are the packages of the shared libraries the programs link, found by dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # postinst makes the service's account and the operator group.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${ZT_PKG_DIR}/linux/postinst ${ZT_PKG_DIR}/linux/prerm ${ZT_PKG_DIR}/linux/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
elseif(WIN32)
  set(CPACK_GENERATOR NSIS)
  # Debian's makensis builds a 32-bit installer unless told otherwise, and a 64-bit Windows without WOW64
  # (wine64) silently installs nothing from one; the 64-bit stubs also keep Program Files and the uninstall
  # key out of the 32-bit redirection.
  # CPack writes CPACK_NSIS_DEFINES itself and splits a makensis option at its space, so the target goes into
  # the nsisconf.nsh that makensis runs first, found through NSISCONFDIR, which CPack's per-project file sets.
  file(WRITE ${ZT_PKG_BUILD}/nsis/nsisconf.nsh "Target amd64-unicode\n")
  file(WRITE ${ZT_PKG_BUILD}/cpack-project.cmake "set(ENV{NSISCONFDIR} \"${ZT_PKG_BUILD}/nsis\")\n")
  set(CPACK_PROJECT_CONFIG_FILE ${ZT_PKG_BUILD}/cpack-project.cmake)
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_PACKAGE_FILE_NAME ZintrailSetup-${PROJECT_VERSION}-win64)
  # The programs sit in the installation folder itself, not in bin/.
  set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
  set(CPACK_NSIS_PACKAGE_NAME Zintrail)
  set(CPACK_NSIS_DISPLAY_NAME Zintrail)
  set(CPACK_NSIS_INSTALLED_ICON_NAME zintrail-desk.exe)
  set(CPACK_NSIS_MUI_FINISHPAGE_RUN zintrail-desk.exe)
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
  set(CPACK_NSIS_URL_INFO_ABOUT ${CPACK_PACKAGE_HOMEPAGE_URL})
  set(CPACK_PACKAGE_EXECUTABLES zintrail-desk Zintrail)
  # The client's autostart entry lives in the per-user Run key; the uninstaller removes it for this user.
  set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS
    "DeleteRegValue HKCU 'Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run' 'Zintrail'")
  set(CPACK_COMPONENTS_ALL windows)
  set(CPACK_NSIS_COMPONENT_INSTALL OFF)
elseif(APPLE)
  set(CPACK_GENERATOR DragNDrop)
  set(CPACK_COMPONENTS_ALL macos)
endif()
include(CPack)

# ---- tests of the layouts and the package ----
set(ZT_PKG_TESTS ${ZT_PKG_DIR}/tests)
if(ZT_IS_LINUX AND ZT_BUILD_DESK AND ZT_BUILD_TESTS)
  add_test(NAME packaging.install_layout
    COMMAND ${ZT_PKG_TESTS}/install_layout_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(packaging.install_layout PROPERTIES LABELS packaging TIMEOUT 120)
  # It installs the package into this machine and runs the backend on the fixed port 8090: nothing else runs
  # beside it. The package is scripts/package's, whose first release build on two cores takes minutes.
  add_test(NAME packaging.deb_install COMMAND ${ZT_PKG_TESTS}/deb_install_test.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(packaging.deb_install PROPERTIES LABELS packaging TIMEOUT 1800 RUN_SERIAL TRUE
    SKIP_RETURN_CODE 77)
endif()
