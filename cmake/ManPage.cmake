# SPDX-License-Identifier: Apache-2.0
# Run with cmake -P at build time: one manual page of chi-node-host, made by help2man from the tool's own
# --help and --version. A command's page is made through a one-line wrapper named chi-node-host-COMMAND.
#   -DHOST=<chi-node-host> -DHELP2MAN=<help2man> -DOUTPUT=<page> [-DCOMMAND=run] -DWORK=<folder for the wrapper>
set(program "${HOST}")
set(page "chi-node-host")
if(COMMAND)
  set(page "chi-node-host-${COMMAND}")
  set(program "${WORK}/${page}")
  file(WRITE "${program}" "#!/bin/sh\nexec \"${HOST}\" ${COMMAND} \"$@\"\n")
  file(CHMOD "${program}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
endif()

# The page's name line is the first line of the help, read unwrapped.
execute_process(COMMAND ${CMAKE_COMMAND} -E env COLUMNS=10000 "${program}" --help
  OUTPUT_VARIABLE help RESULT_VARIABLE status)
execute_process(COMMAND "${program}" --version
  OUTPUT_VARIABLE version RESULT_VARIABLE version_status OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR NOT version_status EQUAL 0)
  message(FATAL_ERROR "${program} --help or --version failed")
endif()
string(REGEX REPLACE "\n.*" "" summary "${help}")
string(REGEX REPLACE "\\.$" "" summary "${summary}")
# The page is titled by its own program, the version is the tool's.
string(REGEX REPLACE "^chi-node-host" "${page}" version "${version}")

execute_process(COMMAND ${CMAKE_COMMAND} -E env COLUMNS=80
    "${HELP2MAN}" --no-info --section=1 "--name=${summary}" "--version-string=${version}"
    "--output=${OUTPUT}" "${program}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man could not make ${OUTPUT}")
endif()
