# SPDX-License-Identifier: Apache-2.0
# share/chi-node-host/ as it is installed, made in the build tree too (CHI_SHARE_TREE), so that the tool in
# build/<preset>/bin finds the template where the installed one does. Every scenario's $schema names the
# schema beside it in that tree. Made afresh when CMake configures; a change in a source file configures again.
set(CHI_SHARE_TREE ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_DATADIR}/chi-node-host)

# chi_share_file(<source> <destination> [SCHEMA <text>])
function(chi_share_file source destination)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "SCHEMA" "")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  if(NOT arg_SCHEMA)
    configure_file(${source} ${destination} COPYONLY)
    return()
  endif()
  file(READ ${source} text)
  string(REGEX REPLACE "(\"\\$schema\": *)\"[^\"]*\"" "\\1\"${arg_SCHEMA}\"" text "${text}")
  file(WRITE ${destination} "${text}")
endfunction()

file(REMOVE_RECURSE ${CHI_SHARE_TREE})
chi_share_file(${PROJECT_SOURCE_DIR}/docs/scenario.schema.json ${CHI_SHARE_TREE}/scenario.schema.json)
file(GLOB chi_scenarios CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/scenarios/*.json)
foreach(file ${chi_scenarios})
  get_filename_component(name ${file} NAME)
  chi_share_file(${file} ${CHI_SHARE_TREE}/scenarios/${name} SCHEMA ../scenario.schema.json)
endforeach()
file(GLOB chi_template CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/node-template/*)
foreach(file ${chi_template})
  get_filename_component(name ${file} NAME)
  if(name MATCHES "\\.json$")
    chi_share_file(${file} ${CHI_SHARE_TREE}/node-template/${name} SCHEMA ../scenario.schema.json)
  else()
    chi_share_file(${file} ${CHI_SHARE_TREE}/node-template/${name})
  endif()
endforeach()

# Debian's form of the changelog: compressed, without a time stamp.
set(CHI_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${CHI_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" gzip ${PROJECT_SOURCE_DIR}/packaging/changelog ${CHI_CHANGELOG_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(chi-node-host-changelog ALL DEPENDS ${CHI_CHANGELOG_GZ})
