# SPDX-License-Identifier: Apache-2.0
# The bounds-checked fill memset_s: libboundscheck where it is installed,
# otherwise Debian's libsafec. Both give the Annex K argument order.
# Defines the target chi::boundscheck, and CHI_BOUNDSCHECK_PROVIDER for the
# installed package, which finds the same library again on the user's machine.

find_path(BOUNDSCHECK_INCLUDE_DIR securec.h PATH_SUFFIXES boundscheck)
find_library(BOUNDSCHECK_LIBRARY boundscheck)

add_library(chi_boundscheck INTERFACE)
add_library(chi::boundscheck ALIAS chi_boundscheck)
set_target_properties(chi_boundscheck PROPERTIES EXPORT_NAME boundscheck)

if(BOUNDSCHECK_INCLUDE_DIR AND BOUNDSCHECK_LIBRARY)
  message(STATUS "memset_s from libboundscheck: ${BOUNDSCHECK_LIBRARY}")
  set(CHI_BOUNDSCHECK_PROVIDER libboundscheck)
  # An imported target, so the exported link names it rather than this machine's paths.
  add_library(boundscheck::boundscheck UNKNOWN IMPORTED)
  set_target_properties(boundscheck::boundscheck PROPERTIES
    IMPORTED_LOCATION ${BOUNDSCHECK_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES ${BOUNDSCHECK_INCLUDE_DIR})
  target_link_libraries(chi_boundscheck INTERFACE boundscheck::boundscheck)
  target_compile_definitions(chi_boundscheck INTERFACE CHI_HAVE_LIBBOUNDSCHECK=1)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SAFEC IMPORTED_TARGET libsafec)
  if(NOT SAFEC_FOUND)
    message(FATAL_ERROR "No bounds-checking library: install libboundscheck, or Debian's libsafec-dev")
  endif()
  message(STATUS "memset_s from libsafec ${SAFEC_VERSION}")
  set(CHI_BOUNDSCHECK_PROVIDER libsafec)
  target_link_libraries(chi_boundscheck INTERFACE PkgConfig::SAFEC)
  target_compile_definitions(chi_boundscheck INTERFACE CHI_HAVE_LIBSAFEC=1)
endif()
