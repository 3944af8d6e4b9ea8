# tessary_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
# One GoogleTest executable per area, registered with CTest. Tests that need a
# display carry the label "gui" and run under xvfb-run.
function(tessary_test name)
  if(NOT TESSARY_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tessary_testing GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "unit;${T_LABELS}" TIMEOUT 300)
endfunction()

# tessary_gui_test(<name> SCRIPT <file.py> [ARGS ...] [DEPENDS <targets...>])
# A window test: a Python script that drives a built host under Xvfb.
function(tessary_gui_test name)
  if(NOT TESSARY_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "SCRIPT" "ARGS" ${ARGN})
  # A session bus of its own, ended with the test, so no bus or
  # accessibility daemon outlives it.
  add_test(NAME ${name}
           COMMAND dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24"
                   ${Python3_EXECUTABLE} ${T_SCRIPT} ${T_ARGS})
  # A webview and its web process keep about two cores busy while starting.
  set_tests_properties(${name} PROPERTIES LABELS "gui" TIMEOUT 600 PROCESSORS 2
    ENVIRONMENT "GTK_A11Y=none;NO_AT_BRIDGE=1;PYTHONPATH=${CMAKE_SOURCE_DIR}/desktop/gui_tests;TESSARY_BUILD_DIR=${CMAKE_BINARY_DIR};TESSARY_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
