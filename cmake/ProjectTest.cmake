# The environment of every test, defined here only. Leak checks: GLib's slice allocator would hide
# leaked GObjects and messages in its own chunks; the slow unwinder gets past system libraries built
# without frame pointers, so the suppressions can name the frames below them. Tests that are
# scripts take it as ENVIRONMENT "${PROJECT_TEST_ENV}"; those that show a program on a display of
# their own set QT_QPA_PLATFORM themselves.
set(PROJECT_TEST_ENV
  QT_QPA_PLATFORM=offscreen
  TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}
  TEST_BINARY_DIR=${CMAKE_BINARY_DIR}
  G_SLICE=always-malloc
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1"
  "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# project_add_test(NAME <name> SOURCES <src...> LIBS <libs...> [LABELS <labels...>] [TIMEOUT <s>] [ENV <VAR=VAL...>])
# Every test of the project is registered through here, so all of them run offscreen
# and with the same sanitizer settings.
function(project_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(env ${PROJECT_TEST_ENV} ${T_ENV})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}" LABELS "${T_LABELS}")
endfunction()

# project_add_pipewire_twin(<name>): runs the test program <name> once more as <name>_pipewire,
# against PipeWire (pipewire-pulse and WirePlumber) instead of PulseAudio.
function(project_add_pipewire_twin name)
  add_test(NAME ${name}_pipewire COMMAND ${name})
  get_test_property(${name} ENVIRONMENT env)
  get_test_property(${name} TIMEOUT timeout)
  get_test_property(${name} LABELS labels)
  set_tests_properties(${name}_pipewire PROPERTIES
    ENVIRONMENT "${env};TEST_SOUND_SERVER=pipewire" TIMEOUT ${timeout} LABELS "${labels}")
endfunction()

