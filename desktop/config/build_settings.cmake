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
