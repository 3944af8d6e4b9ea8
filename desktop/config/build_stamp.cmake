# Takes the build stamp while the program is built (cmake -P), in two steps:
#
#   -DSTEP=revision -DSOURCE_DIR=<checkout> -DOUT=<file> [-DSHA=..] [-DNUMBER=..]
#       Writes "<sha> <number>" of the checkout (or the given values), touching
#       <file> only when they changed, so that an unchanged revision rebuilds
#       nothing. Warns when the number is counted in a shallow clone.
#   -DSTEP=stamp -DREVISION=<file> -DOUT=<source> [-DDATE=..]
#       Writes the stamp's definitions with the revision and the time now (or
#       the given date).

if(STEP STREQUAL "revision")
  if(NOT SHA)
    execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                    OUTPUT_VARIABLE SHA OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT SHA MATCHES "^[0-9a-f]+$")
      set(SHA "0000000000000000000000000000000000000000")
    endif()
  endif()
  if(NOT NUMBER)
    execute_process(COMMAND git rev-list --count HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                    OUTPUT_VARIABLE NUMBER OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT NUMBER MATCHES "^[0-9]+$")
      set(NUMBER "0")
    endif()
    # A shallow clone (the default checkout of many CI systems) holds only the
    # last commits, and the count would silently stamp a far too small number.
    execute_process(COMMAND git rev-parse --is-shallow-repository WORKING_DIRECTORY "${SOURCE_DIR}"
                    OUTPUT_VARIABLE shallow OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(shallow STREQUAL "true")
      message(WARNING "The checkout at ${SOURCE_DIR} is shallow: the build number ${NUMBER} counts "
                      "only the commits it holds, not the whole history. Fetch the history "
                      "(git fetch --unshallow) or give the number with -DTESSARY_BUILD_NUMBER=<n>.")
    endif()
  endif()
  set(text "${SHA} ${NUMBER}\n")
  set(old "")
  if(EXISTS "${OUT}")
    file(READ "${OUT}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${OUT}" "${text}")
  endif()
elseif(STEP STREQUAL "stamp")
  file(READ "${REVISION}" revision)
  string(REGEX MATCH "^([0-9a-f]+) ([0-9]+)" _ "${revision}")
  set(sha "${CMAKE_MATCH_1}")
  set(number "${CMAKE_MATCH_2}")
  if(NOT DATE)
    string(TIMESTAMP DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
  endif()
  file(WRITE "${OUT}" "// Generated while building: the build stamp. Do not edit.
#include \"desktop/config/build_settings.h\"

namespace tessary_desktop_lib::build_settings {

const char* build_date() { return \"${DATE}\"; }
const char* build_number() { return \"${number}\"; }
const char* build_sha() { return \"${sha}\"; }

}  // namespace tessary_desktop_lib::build_settings
")
else()
  message(FATAL_ERROR "build_stamp.cmake: STEP must be revision or stamp")
endif()
