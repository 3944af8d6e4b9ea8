# Fills the build stamp from git and the clock when the cache variables leave
# it open, and writes build_settings.h for the configuration.
if(NOT TESSARY_BUILD_SHA)
  execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _sha OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT _sha MATCHES "^[0-9a-f]+$")
    set(_sha "0000000000000000000000000000000000000000")
  endif()
else()
  set(_sha "${TESSARY_BUILD_SHA}")
endif()
if(NOT TESSARY_BUILD_NUMBER)
  execute_process(COMMAND git rev-list --count HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _number OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT _number MATCHES "^[0-9]+$")
    set(_number "0")
  endif()
else()
  set(_number "${TESSARY_BUILD_NUMBER}")
endif()
if(NOT TESSARY_BUILD_DATE)
  string(TIMESTAMP _date "%Y-%m-%dT%H:%M:%SZ" UTC)
else()
  set(_date "${TESSARY_BUILD_DATE}")
endif()
if(NOT _sha MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
  message(FATAL_ERROR "TESSARY_BUILD_SHA must be 40 lower-case hexadecimal digits: ${_sha}")
endif()
if(NOT _number MATCHES "^[0-9]+$")
  message(FATAL_ERROR "TESSARY_BUILD_NUMBER must be decimal digits: ${_number}")
endif()
if(NOT _date MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z$")
  message(FATAL_ERROR "TESSARY_BUILD_DATE must look like 2026-01-31T12:00:00Z: ${_date}")
endif()

set(TESSARY_STAMP_SHA "${_sha}")
set(TESSARY_STAMP_NUMBER "${_number}")
set(TESSARY_STAMP_DATE "${_date}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/desktop/config/build_settings.h @ONLY)
target_include_directories(tessary_core PUBLIC ${CMAKE_BINARY_DIR}/generated)

# tessary_settings_source(<out-var> [VERSION v] [ENDPOINT url] [PUBKEY base64])
# Writes the definitions of one build variant's settings and returns the
# source's path; unset values are the build's own.
function(tessary_settings_source out)
  cmake_parse_arguments(S "" "NAME;VERSION;ENDPOINT;PUBKEY" "" ${ARGN})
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

# The build's own settings, for everything that links the core without
# choosing a variant (unit tests); an executable's own definitions win.
tessary_settings_source(_default_settings NAME default)
add_library(tessary_settings_default STATIC "${_default_settings}")
target_include_directories(tessary_settings_default PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(tessary_core INTERFACE tessary_settings_default)
