# SPDX-License-Identifier: Apache-2.0
# Read by cpack for each generator. Without dpkg-shlibdeps and file the .deb is still
# written, its Depends then only what the project names itself.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(CHI_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(CHI_FILE file)
  if(CHI_DPKG_SHLIBDEPS AND CHI_FILE)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    message(STATUS "no dpkg-shlibdeps or file: the libraries' own dependencies are left out of Depends")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  endif()
endif()
