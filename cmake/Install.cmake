# Installation rules, the CMake package, the pkg-config file and the Debian package.
#
#   cmake --install build/release [--prefix DIR]   installs into DIR (default /usr/local)
#   cpack --config build/release/CPackConfig.cmake  builds mordaxel_<version>_<arch>.deb (prefix /usr)
#
# The library is static unless BUILD_SHARED_LIBS is on. Either way only its
# interface leaves the build: warnings and sanitizer flags are private options
# of each target and are never exported.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MORDAXEL_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/mordaxel")

get_target_property(MORDAXEL_LIBRARY_TYPE mordaxel_lib TYPE)
set(MORDAXEL_SUMMARY "convert files through the Mordaxel conversion service")

# Consumers see the target as mordaxel::mordaxel, whatever its name here.
set_target_properties(mordaxel_lib PROPERTIES EXPORT_NAME mordaxel)
if(MORDAXEL_LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
  set_target_properties(mordaxel_lib PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    POSITION_INDEPENDENT_CODE ON)
  # The installed program finds the library beside its own prefix, wherever
  # that prefix is; in the system prefix the loader's paths cover it anyway.
  file(RELATIVE_PATH MORDAXEL_BIN_TO_LIB
    "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
  if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set_target_properties(mordaxel PROPERTIES INSTALL_RPATH "$ORIGIN/${MORDAXEL_BIN_TO_LIB}")
  endif()
endif()
# The build tree's include directory names "include" for the installed tree;
# follow a different CMAKE_INSTALL_INCLUDEDIR as well.
if(NOT CMAKE_INSTALL_INCLUDEDIR STREQUAL "include")
  target_include_directories(mordaxel_lib INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endif()

# --- Programs, library and headers ---------------------------------------------

install(TARGETS mordaxel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(MORDAXEL_BUILD_TOOLS AND TARGET mordaxel-service)
  # The local stand-in for the service, for offline tests of programs that use mordaxel.
  install(TARGETS mordaxel-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(TARGETS mordaxel_lib EXPORT mordaxelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/mordaxel
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --- CMake package: find_package(mordaxel CONFIG) ---------------------------------

install(EXPORT mordaxelTargets
  NAMESPACE mordaxel::
  FILE mordaxelTargets.cmake
  DESTINATION ${MORDAXEL_CMAKE_INSTALL_DIR})

# The package file looks for what the exported link interface names; a static
# library also needs its private dependencies at the consumer's link.
if(MORDAXEL_LIBRARY_TYPE STREQUAL "STATIC_LIBRARY")
  set(MORDAXEL_STATIC_DEPENDENCIES ON)
else()
  set(MORDAXEL_STATIC_DEPENDENCIES OFF)
endif()
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/mordaxelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/mordaxelConfig.cmake
  INSTALL_DESTINATION ${MORDAXEL_CMAKE_INSTALL_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/mordaxelConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/mordaxelConfig.cmake
  ${PROJECT_BINARY_DIR}/package/mordaxelConfigVersion.cmake
  DESTINATION ${MORDAXEL_CMAKE_INSTALL_DIR})

# --- pkg-config: mordaxel.pc ---------------------------------------------------
#
# Without a shared library beside it, every link of the static archive needs
# fmt and libdl, so they are public there; next to a shared library they
# are only needed for static links (Requires.private / Libs.private).

string(STRIP "${CMAKE_THREAD_LIBS_INIT}" MORDAXEL_PC_THREADS)
set(MORDAXEL_PC_DL "")
foreach(lib IN LISTS CMAKE_DL_LIBS)
  string(APPEND MORDAXEL_PC_DL " -l${lib}")
endforeach()
if(MORDAXEL_STATIC_DEPENDENCIES)
  set(MORDAXEL_PC_REQUIRES "nlohmann_json fmt")
  set(MORDAXEL_PC_REQUIRES_PRIVATE "")
  set(MORDAXEL_PC_LIBS "-L\${libdir} -lmordaxel${MORDAXEL_PC_DL} ${MORDAXEL_PC_THREADS}")
  set(MORDAXEL_PC_LIBS_PRIVATE "")
else()
  set(MORDAXEL_PC_REQUIRES "nlohmann_json")
  set(MORDAXEL_PC_REQUIRES_PRIVATE "fmt")
  set(MORDAXEL_PC_LIBS "-L\${libdir} -lmordaxel ${MORDAXEL_PC_THREADS}")
  set(MORDAXEL_PC_LIBS_PRIVATE "${MORDAXEL_PC_DL}")
endif()
foreach(var MORDAXEL_PC_LIBS MORDAXEL_PC_LIBS_PRIVATE)
  string(STRIP "${${var}}" ${var})
endforeach()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(MORDAXEL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(MORDAXEL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# Everything is known now except the prefix, which `cmake --install --prefix`
# and cpack choose at install time: the file is finished then, written straight
# into its place (nothing in the build tree, which a `sudo cmake --install`
# would leave owned by root) and listed in install_manifest.txt.
configure_file(${CMAKE_CURRENT_LIST_DIR}/mordaxel.pc.in ${PROJECT_BINARY_DIR}/package/mordaxel.pc.in @ONLY)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(MORDAXEL_PC_DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(MORDAXEL_PC_DESTINATION "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/package/mordaxel.pc.in\" mordaxel_pc)
  string(REPLACE \"%PREFIX%\" \"\${CMAKE_INSTALL_PREFIX}\" mordaxel_pc \"\${mordaxel_pc}\")
  set(mordaxel_pc_file \"${MORDAXEL_PC_DESTINATION}/mordaxel.pc\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${mordaxel_pc_file}\")
  file(WRITE \"\$ENV{DESTDIR}\${mordaxel_pc_file}\" \"\${mordaxel_pc}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${mordaxel_pc_file}\")
")

# --- Debian package --------------------------------------------------------------

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "mordaxel")
set(CPACK_PACKAGE_VENDOR "Mordaxel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://www.mordaxel.com")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${MORDAXEL_SUMMARY}")
set(CPACK_PACKAGE_CONTACT "Mordaxel maintainers <packages@mordaxel.com>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM "SHA256")

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CPACK_PACKAGE_HOMEPAGE_URL}")
# (cpack puts the summary above this text as the synopsis line.)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"mordaxel converts files from one format to another through a remote
conversion web service. Its convert command finds files (paths, wildcards,
brace lists, directories, file lists), uploads them, waits for the
conversions under a live terminal dashboard and downloads the results.
The api command sends raw requests to the service; config edits the
user's settings in ~/.mordaxel.
.
The package also holds the C++ library with its headers, CMake package and
pkg-config file, and mordaxel-service, a local stand-in for the service on
127.0.0.1 for offline tests.")
# The shared objects the programs link come from dpkg-shlibdeps. libcurl is
# loaded at run time (libcurl.so.4), so no link names it: it is listed here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
# What a program built against the library needs besides this package.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pkg-config, nlohmann-json3-dev, libfmt-dev")
if(MORDAXEL_LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  # (cpack adds the maintainer scripts that run ldconfig for the shared library.)
    # dpkg-shlibdeps runs in the staging root: find the package's own library there.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ".${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
endif()

set(CPACK_SOURCE_GENERATOR "TGZ")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/build-[^/]*/" "/\\\\.cache/")

include(CPack)
