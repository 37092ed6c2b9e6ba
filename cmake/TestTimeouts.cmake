# SPDX-License-Identifier: Apache-2.0
# Every test of the project stops after a bounded time, so a hang fails that test by name instead of holding
# the run. ZEL_TEST_TIMEOUT is a test's time; the builds that run slower (sanitizers, qemu-user) set more.
set(ZEL_TEST_TIMEOUT 120 CACHE STRING "seconds a test may run before CTest stops it")

# gtest_discover_tests, every test found with the timeout; TIMEOUT_FACTOR n for an executable whose tests
# start the tool many times each.
function(zel_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT_FACTOR" "")
  if(NOT arg_TIMEOUT_FACTOR)
    set(arg_TIMEOUT_FACTOR 1)
  endif()
  math(EXPR seconds "${ZEL_TEST_TIMEOUT} * ${arg_TIMEOUT_FACTOR}")
  gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS} PROPERTIES TIMEOUT ${seconds})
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
