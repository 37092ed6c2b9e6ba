# SPDX-License-Identifier: Apache-2.0
# cmake -DMANIFEST=<node_sources.cmake> -DANDROID_BP=<Android.bp> -P check_android_bp.cmake
#
# Fails, naming each difference, when the node module of Android.bp lacks a
# source, project include directory, warning or visibility flag or the C++
# standard of the CMake build, or lists a source that the CMake build does
# not compile into the node.
# MUTATE=drop|add with MUTATE_TEXT changes a copy of Android.bp first, so
# that the check's own tests can show it catches each defect.

cmake_minimum_required(VERSION 3.20)
include(${MANIFEST})
# An include directory only for the install tree leaves an empty entry in the build's list.
list(REMOVE_ITEM ZEL_INCLUDES "")
file(READ ${ANDROID_BP} bp)

if(MUTATE STREQUAL "drop")
  string(REPLACE "\"${MUTATE_TEXT}\"," "" bp "${bp}")
elseif(MUTATE STREQUAL "add")
  string(REPLACE "srcs: [" "srcs: [\n        \"${MUTATE_TEXT}\"," bp "${bp}")
endif()

string(REGEX REPLACE "//[^\n]*" "" bp "${bp}")
string(REGEX MATCH "cc_library_shared[ \t\n]*{.*\n}" module "${bp}")
if(NOT module MATCHES "name[ \t\n]*:[ \t\n]*\"com\\.qti\\.node\\.zel_depend\"")
  message(FATAL_ERROR "${ANDROID_BP}: no cc_library_shared named com.qti.node.zel_depend")
endif()

function(bp_list key out)
  if(NOT module MATCHES "[ \t\n]${key}[ \t\n]*:[ \t\n]*\\[([^]]*)\\]")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(REGEX MATCHALL "\"[^\"]*\"" items "${CMAKE_MATCH_1}")
  string(REPLACE "\"" "" items "${items}")
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

bp_list(srcs bp_srcs)
bp_list(local_include_dirs bp_includes)
bp_list(cflags bp_cflags)

set(problems "")
foreach(s IN LISTS ZEL_SOURCES)
  if(NOT s IN_LIST bp_srcs)
    list(APPEND problems "missing from Android.bp srcs: ${s}")
  endif()
endforeach()
foreach(s IN LISTS bp_srcs)
  if(NOT s IN_LIST ZEL_SOURCES)
    list(APPEND problems "not compiled by the CMake build: ${s}")
  endif()
endforeach()
foreach(dir IN LISTS ZEL_INCLUDES)
  get_filename_component(dir "${dir}" ABSOLUTE)
  string(FIND "${dir}" "${ZEL_SOURCE_ROOT}/" at)
  if(NOT at EQUAL 0)
    continue() # the system's own, such as the bounds-check library's
  endif()
  file(RELATIVE_PATH rel "${ZEL_SOURCE_ROOT}" "${dir}")
  if(NOT rel IN_LIST bp_includes)
    list(APPEND problems "missing from Android.bp local_include_dirs: ${rel}")
  endif()
endforeach()
foreach(flag IN LISTS ZEL_FLAGS)
  if(NOT flag IN_LIST bp_cflags)
    list(APPEND problems "missing from Android.bp cflags: ${flag}")
  endif()
endforeach()

string(REGEX MATCH "cpp_std[ \t\n]*:[ \t\n]*\"([^\"]*)\"" std "${module}")
if(NOT CMAKE_MATCH_1 STREQUAL ZEL_CPP_STD)
  list(APPEND problems "Android.bp cpp_std is not \"${ZEL_CPP_STD}\"")
endif()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "Android.bp differs from the CMake build of the node:\n  ${text}")
endif()
list(LENGTH ZEL_SOURCES n)
message(STATUS "Android.bp builds the node from the same ${n} sources, include directories and flags")
