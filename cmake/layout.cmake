# Where the programs and their data files go when installed. Each program finds its data relative to its
# own directory, so a tree installed under any prefix (the Debian package's /usr, a test's temporary
# directory) works the same way. Linux follows the FHS; the Windows installer keeps everything in one
# folder; the macOS bundle keeps programs in Contents/MacOS and data in Contents/Resources.
set(ZT_INSTALL_BIN bin)
set(ZT_INSTALL_BACKEND lib/zintrail)
set(ZT_INSTALL_DATA share/zintrail)

if(WIN32)
  set(ZT_BACKEND_DATA_REL "")
  set(ZT_CLIENT_DATA_REL "")
  set(ZT_CLIENT_BACKEND_REL "")
elseif(APPLE)
  set(ZT_BACKEND_DATA_REL "../Resources")
  set(ZT_CLIENT_DATA_REL "../Resources")
  set(ZT_CLIENT_BACKEND_REL "")
else()
  file(RELATIVE_PATH ZT_BACKEND_DATA_REL /p/${ZT_INSTALL_BACKEND} /p/${ZT_INSTALL_DATA})
  file(RELATIVE_PATH ZT_CLIENT_DATA_REL /p/${ZT_INSTALL_BIN} /p/${ZT_INSTALL_DATA})
  file(RELATIVE_PATH ZT_CLIENT_BACKEND_REL /p/${ZT_INSTALL_BIN} /p/${ZT_INSTALL_BACKEND})
endif()

# ZT_BACKEND_DATA_REL: from the backend's directory to the packaged template. ZT_CLIENT_DATA_REL: from the
# client's directory to its icon. ZT_CLIENT_BACKEND_REL: from the client's directory to an installed backend
# that is not beside it. Empty: nowhere but beside the program. Only the files that use them get them, so
# the rest of the build is unaffected.
set_source_files_properties(${PROJECT_SOURCE_DIR}/server/main.cpp DIRECTORY ${PROJECT_SOURCE_DIR}/server
  PROPERTIES COMPILE_DEFINITIONS "ZT_BACKEND_DATA_REL=\"${ZT_BACKEND_DATA_REL}\"")
if(ZT_BUILD_DESK)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/desk/core/bridge.cpp DIRECTORY ${PROJECT_SOURCE_DIR}/desk/core
    PROPERTIES COMPILE_DEFINITIONS "ZT_CLIENT_BACKEND_REL=\"${ZT_CLIENT_BACKEND_REL}\"")
  set_source_files_properties(${PROJECT_SOURCE_DIR}/desk/ui/app_icon.cpp DIRECTORY ${PROJECT_SOURCE_DIR}/desk/ui
    PROPERTIES COMPILE_DEFINITIONS "ZT_CLIENT_DATA_REL=\"${ZT_CLIENT_DATA_REL}\"")
endif()
