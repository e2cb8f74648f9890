# The Debian package of the Linux tools, made from the native build together
# with the win32 and win64 builds beside it (build/<preset>/, or the folders
# KVO_PACKAGE_WIN32_BUILD and KVO_PACKAGE_WIN64_BUILD name), all installed
# into the one layout under /usr:
#   cmake --build --preset native --target package      (or: cd build/native && cpack)
set(KVO_PACKAGE_WIN32_BUILD "${PROJECT_BINARY_DIR}/../win32" CACHE PATH "The win32 build the Debian package takes the DLLs from")
set(KVO_PACKAGE_WIN64_BUILD "${PROJECT_BINARY_DIR}/../win64" CACHE PATH "The win64 build the Debian package takes the 64-bit client from")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvo)
set(CPACK_PACKAGE_VENDOR "the kvo_controller developers")
set(CPACK_PACKAGE_CONTACT "kvo_controller developers <kvo-controller@users.noreply.github.com>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reference host, bridge and tools for GSI controller libraries")
set(CPACK_PACKAGE_DESCRIPTION "gsi-host loads any library that exports the 28 GSI_ functions and
describes, simulates (CVODE), linearises, traces, replays and checks it.
A 32-bit Windows GSI DLL runs through the bridge: a 32-bit server under
Wine, which the package recommends (with wine32:i386 for 32-bit DLLs);
the plots are drawn by gnuplot, which it recommends too.
Also holds the kvo_controller model as a native library and as a 32-bit
DLL, the trace proxy, the headers and the loader for host developers
(find_package(kvo CONFIG), pkg-config kvo and kvo-loader).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Wine and its 32-bit part run the DLL; gnuplot draws the plots of
# simulate --plot and sweep --plot (without it the results are still written).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wine, wine32:i386, gnuplot-nox | gnuplot")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The parts of the three builds, checked for when cpack runs (kvo_cpack_projects.cmake).
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_BINARY_DIR}/kvo_cpack_projects.cmake")
configure_file(kvo_cpack_projects.cmake.in "${CPACK_PROJECT_CONFIG_FILE}" @ONLY)

# The files Debian asks of every package: the copyright and the changelog, compressed.
install(FILES copyright DESTINATION "${KVO_INSTALL_DOCDIR}" COMPONENT doc)
# The Debian changelog holds one entry for the version; CHANGELOG.md is the history.
# Dated by the day (SOURCE_DATE_EPOCH when set), so that a rebuild the same day changes nothing.
string(TIMESTAMP kvo_changelog_date "%a, %d %b %Y 00:00:00 +0000" UTC)
configure_file(changelog.Debian.in "${CMAKE_CURRENT_BINARY_DIR}/changelog" @ONLY)
add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz"
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh "${CMAKE_CURRENT_BINARY_DIR}/changelog" "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz"
  DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/changelog" VERBATIM)
add_custom_target(kvo_changelog ALL DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz")
add_dependencies(kvo_installed_parts kvo_changelog)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz" DESTINATION "${KVO_INSTALL_DOCDIR}" COMPONENT doc)
include(CPack)
