# SPDX-License-Identifier: Apache-2.0
# A build configured without its tests (scripts/build.sh makes one) still answers ctest: with an error that names
# how to set the tests up, never with "no tests found" and success.
enable_testing()
set(ZEL_NO_TESTS_FILE ${CMAKE_BINARY_DIR}/no-tests.cmake)
file(WRITE ${ZEL_NO_TESTS_FILE}
  "message(FATAL_ERROR \"${CMAKE_BINARY_DIR} was configured without its tests (ZEL_BUILD_TESTS=OFF, as "
  "scripts/build.sh does). Set them up and build them first: bash scripts/setup.sh unit && "
  "cmake --preset default && cmake --build --preset default\")\n")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${ZEL_NO_TESTS_FILE})
