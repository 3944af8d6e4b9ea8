# The build settings and the build stamp.
#
# The stamp (revision, build number, build time) is taken while building, not
# when CMake configures: a target that runs at every build reads the
# revision, and each program's stamp source is written anew, with the time,
# whenever the revision or anything linked into that program (code, embedded
# front end, build settings) has changed. A build that changes nothing
# relinks nothing. TESSARY_BUILD_SHA, _NUMBER and _DATE fix
# the stamp instead (for reproducible builds).

set(_sha40 "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
if(TESSARY_BUILD_SHA AND NOT TESSARY_BUILD_SHA MATCHES "${_sha40}")
  message(FATAL_ERROR "TESSARY_BUILD_SHA must be 40 lower-case hexadecimal digits: ${TESSARY_BUILD_SHA}")
endif()
if(TESSARY_BUILD_NUMBER AND NOT TESSARY_BUILD_NUMBER MATCHES "^[0-9]+$")
  message(FATAL_ERROR "TESSARY_BUILD_NUMBER must be decimal digits: ${TESSARY_BUILD_NUMBER}")
endif()
if(NOT TESSARY_INSTANCE_WAIT MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "TESSARY_INSTANCE_WAIT must be a whole number of seconds above 0: ${TESSARY_INSTANCE_WAIT}")
endif()
if(TESSARY_BUILD_DATE AND NOT TESSARY_BUILD_DATE MATCHES
   "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z$")
  message(FATAL_ERROR "TESSARY_BUILD_DATE must look like 2026-01-31T12:00:00Z: ${TESSARY_BUILD_DATE}")
endif()

# The functions below are called from other directories too (bench/), where
# variables of this scope are not seen: they name their paths themselves.
set(_generated ${CMAKE_BINARY_DIR}/generated)
set(_stamp_script ${CMAKE_CURRENT_LIST_DIR}/build_stamp.cmake)
add_custom_target(tessary_revision
  COMMAND ${CMAKE_COMMAND} -DSTEP=revision -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT=${_generated}/build_revision.txt
          -DSHA=${TESSARY_BUILD_SHA} -DNUMBER=${TESSARY_BUILD_NUMBER} -P ${_stamp_script}
  BYPRODUCTS ${_generated}/build_revision.txt
  COMMENT "Reading the source revision"
  VERBATIM)

# tessary_build_stamp(<target> STAMPS <executable> INPUTS <targets and files...>)
# Makes the object library <target> with one executable's build stamp. Its
# time is taken anew whenever the revision, the code linked into every host,
# or any of the executable's own INPUTS (its front end, its settings source)
# has changed, so that a program that was relinked never carries an older
# build date.
function(tessary_build_stamp target)
  cmake_parse_arguments(B "" "STAMPS" "INPUTS" ${ARGN})
  set(_generated ${CMAKE_BINARY_DIR}/generated)
  set(_stamp_script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/build_stamp.cmake)
  set(source ${_generated}/build_stamp_${B_STAMPS}.cpp)
  add_custom_command(OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DSTEP=stamp -DREVISION=${_generated}/build_revision.txt
            -DOUT=${source} -DDATE=${TESSARY_BUILD_DATE} -P ${_stamp_script}
    DEPENDS ${_generated}/build_revision.txt ${_stamp_script} ${CMAKE_SOURCE_DIR}/desktop/main.cpp
            tessary_desktop_lib tessary_core webview_modules webview_gtk webview_core tessary_common
            ${B_INPUTS}
    COMMENT "Stamping the build of ${B_STAMPS}"
    VERBATIM)
  add_library(${target} OBJECT ${source})
  add_dependencies(${target} tessary_revision)
  target_link_libraries(${target} PRIVATE tessary_common)
endfunction()

# tessary_settings_source(<out-var> NAME name [VERSION v] [ENDPOINT url] [PUBKEY base64]
#                         [INSTANCE_WAIT seconds])
# Writes the definitions of one build variant's settings and returns the
# source's path; unset values are the build's own.
function(tessary_settings_source out)
  cmake_parse_arguments(S "" "NAME;VERSION;ENDPOINT;PUBKEY;INSTANCE_WAIT" "" ${ARGN})
  if(NOT S_INSTANCE_WAIT)
    set(S_INSTANCE_WAIT "${TESSARY_INSTANCE_WAIT}")
  endif()
  if(NOT S_VERSION)
    set(S_VERSION "${TESSARY_VERSION_TEXT}")
  endif()
  if(NOT S_ENDPOINT)
    set(S_ENDPOINT "${TESSARY_UPDATE_ENDPOINT}")
  endif()
  if(NOT S_PUBKEY)
    set(S_PUBKEY "${TESSARY_UPDATE_PUBKEY}")
  endif()
  set(file "${CMAKE_BINARY_DIR}/generated/settings_${S_NAME}.cpp")
  configure_file(${CMAKE_SOURCE_DIR}/desktop/config/settings.cpp.in "${file}" @ONLY)
  set(${out} "${file}" PARENT_SCOPE)
endfunction()

# The build's own settings and the stamp of no revision, for everything that
# links the core without being an executable of the host (unit tests); an
# executable's own definitions win.
tessary_settings_source(_default_settings NAME default)
add_library(tessary_settings_default STATIC "${_default_settings}" ${CMAKE_CURRENT_LIST_DIR}/build_stamp_default.cpp)
target_link_libraries(tessary_settings_default PRIVATE tessary_common)
target_link_libraries(tessary_core INTERFACE tessary_settings_default)
