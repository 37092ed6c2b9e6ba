# SPDX-License-Identifier: Apache-2.0
# Run with cmake -P at build time: the standard output of COMMAND (a list) into OUTPUT, or a failed build.
execute_process(COMMAND ${COMMAND} OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "${COMMAND} failed: ${status}")
endif()
