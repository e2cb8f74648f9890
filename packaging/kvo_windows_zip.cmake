# The Windows zip, made from the win32 build together with the win64 build
# beside it (build/win64/, or KVO_PACKAGE_WIN64_BUILD): the DLL, the trace
# DLL, the 32-bit server, the 64-bit client (and the bridge's other Windows
# parts where built), the headers and the documentation, in one flat folder:
#   cmake --build --preset win32 --target package        (or: cd build/win32 && cpack)
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  return()
endif()
set(KVO_PACKAGE_WIN64_BUILD "${PROJECT_BINARY_DIR}/../win64" CACHE PATH "The win64 build the zip takes the 64-bit client from")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kvo)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_SYSTEM_NAME windows)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_BINARY_DIR}/kvo_cpack_zip_projects.cmake")
file(WRITE "${CPACK_PROJECT_CONFIG_FILE}" "
# Read by cpack: the builds whose parts the zip holds.
if(NOT EXISTS \"${KVO_PACKAGE_WIN64_BUILD}/cmake_install.cmake\")
  message(FATAL_ERROR \"the zip holds the 64-bit client: configure and build the win64 preset first (${KVO_PACKAGE_WIN64_BUILD})\")
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS
  \"${PROJECT_BINARY_DIR};${PROJECT_NAME};windows-zip;/\"
  \"${KVO_PACKAGE_WIN64_BUILD};${PROJECT_NAME};windows-zip;/\")
")
include(CPack)
