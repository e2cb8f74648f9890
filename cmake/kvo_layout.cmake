# The installed layout: one prefix that the native, win32 and win64 builds
# fill together (README.md, "Installing"). The Windows parts go into the
# private folder of the 64-bit Linux tools that run them under Wine, so every
# preset but linux-i386 names the same folders.
#   bin/                          gsi-host
#   lib/<multiarch>/kvo/          the native libraries and the native server (private)
#   lib/<multiarch>/kvo/windows/  the DLLs and the Windows servers
#   lib/<multiarch>/kvo/fmu/<platform>/  the FMU wrappers
#   lib/<multiarch>/libkvo_loader.a, cmake/kvo/, pkgconfig/
#   include/kvo/                  the exports' header, the export list, the argument table, the loader
#   share/man/man1/, share/doc/kvo/
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(kvo_default_multiarch i386-linux-gnu)
else()
  set(kvo_default_multiarch x86_64-linux-gnu)
endif()
set(KVO_INSTALL_MULTIARCH "${kvo_default_multiarch}" CACHE STRING
  "The Debian multiarch folder under lib/ for the installed libraries and private parts")
# The same lib/<multiarch> under every prefix, not only /usr, so that a tree
# installed anywhere has the layout the tools look for. A variable of the
# project's own: a CMAKE_INSTALL_LIBDIR left in the cache by a part that
# included GNUInstallDirs first (GoogleTest's sources) would say "lib".
set(KVO_INSTALL_LIBDIR "lib/${KVO_INSTALL_MULTIARCH}" CACHE STRING "Object code libraries, relative to the prefix")
set(CMAKE_INSTALL_LIBDIR "${KVO_INSTALL_LIBDIR}")
include(GNUInstallDirs)
foreach(dir CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBDIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "${dir} must be relative to the prefix (the tools find each other through it): ${${dir}}")
  endif()
endforeach()
set(KVO_INSTALL_PKGLIBDIR "${CMAKE_INSTALL_LIBDIR}/kvo")
set(KVO_INSTALL_WINDIR "${KVO_INSTALL_PKGLIBDIR}/windows")
set(KVO_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/kvo")
set(KVO_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/kvo")
set(KVO_INSTALL_DOCDIR "${CMAKE_INSTALL_DATADIR}/doc/kvo")

# The version, for every program, package and generated description.
configure_file("${CMAKE_CURRENT_LIST_DIR}/kvo_version.h.in" "${PROJECT_BINARY_DIR}/generated/kvo_version.h" @ONLY)
add_library(kvo_version INTERFACE)
target_include_directories(kvo_version INTERFACE
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kvo>)
