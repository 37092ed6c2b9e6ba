# SPDX-License-Identifier: Apache-2.0
# The install tree, the ChiNodeHost CMake package, chi-node-platform.pc and the .deb:
#   bin/chi-node-host
#   lib/chi-node-host/   the log sinks and the default node, found through the tool's RUNPATH
#   lib/                 the platform library; cmake/ChiNodeHost/ and pkgconfig/ beside it
#   include/chi/         the platform's headers
#   share/chi-node-host/ the scenario schema, the example scenarios and the node template
#   share/doc/chi-node-host/ the node contract, the scenario format, copyright and changelog
include(CMakePackageConfigHelpers)

set(CHI_NODE_HOST_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/chi-node-host)
set(CHI_NODE_HOST_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ChiNodeHost)
set(CHI_NODE_HOST_DATADIR ${CMAKE_INSTALL_DATADIR}/chi-node-host)
# The tool looks for its default node where the RUNPATH points, so both come from this one path.
file(RELATIVE_PATH CHI_NODE_HOST_LIBRARY_DIR /${CMAKE_INSTALL_BINDIR} /${CHI_NODE_HOST_PRIVATE_LIBDIR})
target_compile_definitions(chi-node-host PRIVATE CHI_NODE_HOST_LIBRARY_DIR="${CHI_NODE_HOST_LIBRARY_DIR}")
set_target_properties(chi-node-host PROPERTIES INSTALL_RPATH "$ORIGIN/${CHI_NODE_HOST_LIBRARY_DIR}")
# `new` finds the template in the share folder beside the tool, which the build tree mirrors.
file(RELATIVE_PATH CHI_NODE_HOST_DATA_DIR /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_DATADIR})
target_compile_definitions(chi-node-host PRIVATE CHI_NODE_HOST_DATA_DIR="${CHI_NODE_HOST_DATA_DIR}")
include(${CMAKE_CURRENT_LIST_DIR}/ShareTree.cmake)

install(TARGETS chi-node-host EXPORT ChiNodeHostTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS chilog_host EXPORT ChiNodeHostTargets LIBRARY DESTINATION ${CHI_NODE_HOST_PRIVATE_LIBDIR})
install(TARGETS zel_depend_node LIBRARY DESTINATION ${CHI_NODE_HOST_PRIVATE_LIBDIR})
install(TARGETS chi_platform chi_log chi_boundscheck EXPORT ChiNodeHostTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/chi/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/chi
  FILES_MATCHING PATTERN "*.h")

install(DIRECTORY ${CHI_SHARE_TREE}/ DESTINATION ${CHI_NODE_HOST_DATADIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/node-contract.md ${PROJECT_SOURCE_DIR}/docs/scenario-format.md
  ${PROJECT_SOURCE_DIR}/packaging/copyright ${CHI_CHANGELOG_GZ}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/chi-node-host)

# The CMake package.
install(EXPORT ChiNodeHostTargets NAMESPACE ChiNodeHost:: DESTINATION ${CHI_NODE_HOST_CMAKEDIR})
# The same package in the build tree, for a node built against a build that is not installed.
set(CHI_BUILD_CMAKEDIR ${PROJECT_BINARY_DIR}/${CHI_NODE_HOST_CMAKEDIR})
export(EXPORT ChiNodeHostTargets NAMESPACE ChiNodeHost:: FILE ${CHI_BUILD_CMAKEDIR}/ChiNodeHostTargets.cmake)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ChiNodeHostConfig.cmake.in
  ${CHI_BUILD_CMAKEDIR}/ChiNodeHostConfig.cmake INSTALL_DESTINATION ${CHI_BUILD_CMAKEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/ChiNodeHostTests.cmake ${CHI_BUILD_CMAKEDIR}/ChiNodeHostTests.cmake COPYONLY)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ChiNodeHostConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/installed/ChiNodeHostConfig.cmake INSTALL_DESTINATION ${CHI_NODE_HOST_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/installed/ChiNodeHostConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
configure_file(${CMAKE_CURRENT_BINARY_DIR}/installed/ChiNodeHostConfigVersion.cmake ${CHI_BUILD_CMAKEDIR}/ChiNodeHostConfigVersion.cmake
  COPYONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/installed/ChiNodeHostConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/installed/ChiNodeHostConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/ChiNodeHostTests.cmake
  DESTINATION ${CHI_NODE_HOST_CMAKEDIR})

# pkg-config, for builds without CMake; the same fill library and definition as the package.
if(CHI_BOUNDSCHECK_PROVIDER STREQUAL "libsafec")
  set(CHI_PC_REQUIRES "libsafec")
  set(CHI_PC_CFLAGS "-DCHI_HAVE_LIBSAFEC=1")
  set(CHI_PC_LIBS "")
else()
  set(CHI_PC_REQUIRES "")
  get_filename_component(boundscheck_dir ${BOUNDSCHECK_LIBRARY} DIRECTORY)
  set(CHI_PC_CFLAGS "-DCHI_HAVE_LIBBOUNDSCHECK=1 -I${BOUNDSCHECK_INCLUDE_DIR}")
  set(CHI_PC_LIBS " -L${boundscheck_dir} -lboundscheck")
endif()
# Relative to the file itself, so that --prefix, DESTDIR and the .deb all agree.
file(RELATIVE_PATH CHI_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" CHI_PC_PREFIX "${CHI_PC_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/chi-node-platform.pc.in ${CMAKE_CURRENT_BINARY_DIR}/chi-node-platform.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/chi-node-platform.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# cpack -G DEB in the build folder.
set(CPACK_PACKAGE_NAME chi-node-host)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "zel_depend")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host toolkit for camera platform node libraries")
# Lines of at most 80 columns, as Debian's control file wants them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "chi-node-host runs, validates, compares and imports node libraries of the\n"
  "camera platform in a supervised child process, and writes a new node with\n"
  "chi-node-host new. The package holds the tool, its log sinks, the zel_depend\n"
  "node, the platform headers and library with a CMake package and a pkg-config\n"
  "file, example scenarios, the node template and the node contract.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CHI_NODE_HOST_MAINTAINER "zel_depend developers <zel-depend@lists.example.org>" CACHE STRING
  "Maintainer of the .deb: a name and a mail address")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CHI_NODE_HOST_MAINTAINER}")
set(CPACK_PACKAGE_CONTACT "${CHI_NODE_HOST_MAINTAINER}")
# find_package(ChiNodeHost) needs CMake, pkg-config and libsafec's headers (the platform's include them); the
# compiler is the user's; the libraries' own needs come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "cmake (>= 3.20), pkg-config | pkgconf, libsafec-dev")
# The tool and libraries ship stripped; their debug information goes into chi-node-host-dbgsym.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebugPackage.cmake)
# Whether dpkg-shlibdeps can run is decided when cpack runs, not when the build was configured.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackOptions.cmake)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CHI_NODE_HOST_PRIVATE_LIBDIR})
include(CPack)
