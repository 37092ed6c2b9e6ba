# SPDX-License-Identifier: Apache-2.0
# Every test of the project stops after a bounded time, so a hang fails that test by name instead of holding
# the run. ZEL_TEST_TIMEOUT is a test's time; the builds that run slower (sanitizers, qemu-user) set more.
set(ZEL_TEST_TIMEOUT 120 CACHE STRING "seconds a test may run before CTest stops it")

# gtest_discover_tests, every test found given the timeout. LONG holds patterns of the tests that start the tool
# hundreds of times: CTest starts them first (a fresh build has no record of what takes long) and gives them three
# times the time.
function(zel_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LONG")
  gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS} PROPERTIES TIMEOUT ${ZEL_TEST_TIMEOUT})
  if(arg_LONG)
    # Read after the discovered tests, whose names the discovery leaves in ${target}_TESTS.
    math(EXPR long_timeout "${ZEL_TEST_TIMEOUT} * 3")
    list(JOIN arg_LONG "|" patterns)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_long.cmake
"foreach(name IN LISTS ${target}_TESTS)
  if(name MATCHES [==[${patterns}]==])
    set_tests_properties(\"\${name}\" PROPERTIES COST 1000000 TIMEOUT ${long_timeout})
  endif()
endforeach()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}_long.cmake)
  endif()
endfunction()

# The timeout on every test add_test registered in the calling directory without one of its own.
function(zel_default_timeouts)
  get_directory_property(tests TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} TIMEOUT seconds)
    if(NOT seconds)
      set_tests_properties(${t} PROPERTIES TIMEOUT ${ZEL_TEST_TIMEOUT})
    endif()
  endforeach()
endfunction()
