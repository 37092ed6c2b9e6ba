# SPDX-License-Identifier: Apache-2.0
# CTest tests that put a node library through chi-node-host.

# chi_node_host_add_validation(<target> [NAME name] [ARGS args...])
# The hostile battery on a SHARED or MODULE library target, with a JUnit report beside the build.
function(chi_node_host_add_validation target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME" "ARGS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "chi_node_host_add_validation: unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  _chi_node_host_library(chi_node_host_add_validation ${target})
  if(NOT arg_NAME)
    set(arg_NAME validate.${target})
  endif()
  add_test(NAME ${arg_NAME}
    COMMAND $<TARGET_FILE:ChiNodeHost::chi-node-host> validate $<TARGET_FILE:${target}>
            --junit ${CMAKE_CURRENT_BINARY_DIR}/${target}.validate.xml ${arg_ARGS})
endfunction()

# chi_node_host_add_replay(<target> <scenario.json> [NAME name] [ARGS args...])
# One run of the scenario against the library target.
function(chi_node_host_add_replay target scenario)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "NAME" "ARGS")
  _chi_node_host_test_name(chi_node_host_add_replay ${target} replay ${scenario} "${arg_UNPARSED_ARGUMENTS}")
  get_filename_component(scenario ${scenario} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  add_test(NAME ${arg_NAME}
    COMMAND $<TARGET_FILE:ChiNodeHost::chi-node-host> run ${scenario} -l $<TARGET_FILE:${target}> ${arg_ARGS})
endfunction()

# chi_node_host_add_golden(<target> <scenario.json> <golden.rec> [NAME name] [ARGS args...])
# The library target replayed against a recording of an earlier run of the scenario: any change in what it
# does fails the test, the step and the difference named. The target <NAME>.refresh (and
# <target>_golden_refresh, for every golden test of the target) records the library as it is now into
# golden.rec, for when the change is meant.
function(chi_node_host_add_golden target scenario golden)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "NAME" "ARGS")
  _chi_node_host_test_name(chi_node_host_add_golden ${target} golden ${golden} "${arg_UNPARSED_ARGUMENTS}")
  get_filename_component(scenario ${scenario} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(golden ${golden} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  add_test(NAME ${arg_NAME}
    COMMAND $<TARGET_FILE:ChiNodeHost::chi-node-host> compare ${golden} $<TARGET_FILE:${target}> ${scenario}
            ${arg_ARGS})
  # The recording is of what the node does, right or wrong: the replay test judges that.
  add_custom_target(${arg_NAME}.refresh
    COMMAND $<TARGET_FILE:ChiNodeHost::chi-node-host> run ${scenario} -l $<TARGET_FILE:${target}>
            --record ${golden} --no-check --quiet
    DEPENDS ${target}
    COMMENT "Recording ${target} on ${scenario} into ${golden}"
    VERBATIM)
  if(NOT TARGET ${target}_golden_refresh)
    add_custom_target(${target}_golden_refresh)
  endif()
  add_dependencies(${target}_golden_refresh ${arg_NAME}.refresh)
endfunction()

# Sets arg_NAME in the caller, when NAME was not given, to <kind>.<target>.<file's stem>, once the arguments
# and the target are those a test of the node can be made from.
function(_chi_node_host_test_name command target kind file unparsed)
  if(unparsed)
    message(FATAL_ERROR "${command}: unexpected arguments: ${unparsed}")
  endif()
  _chi_node_host_library(${command} ${target})
  if(NOT arg_NAME)
    get_filename_component(stem ${file} NAME_WE)
    set(arg_NAME ${kind}.${target}.${stem} PARENT_SCOPE)
  endif()
endfunction()

# Only a library the tool can dlopen.
function(_chi_node_host_library command target)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "${command}: ${target} is not a target")
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "SHARED_LIBRARY" AND NOT type STREQUAL "MODULE_LIBRARY")
    message(FATAL_ERROR "${command}: ${target} is a ${type}; a SHARED or MODULE library is needed")
  endif()
endfunction()
