# The core's tests for Windows, run under wine through CMAKE_CROSSCOMPILING_EMULATOR, and the
# driver's end-to-end run against a signed release served on 127.0.0.1.
find_package(GTest REQUIRED)

set(_tests ${PROJECT_SOURCE_DIR}/tests)
add_library(test_support_win STATIC ${_tests}/support/TempDir.cpp ${_tests}/support/windows/LoopbackWin.cpp
            ${_tests}/support/ScriptedHttpServer.cpp ${_tests}/support/windows/FileSizeLimitWin.cpp
            ${_tests}/support/windows/EnvironmentWin.cpp ${_tests}/support/windows/TestPlatformWin.cpp
            ${_tests}/support/windows/ZstdPatchWin.cpp ${_tests}/support/windows/RunProgramWin.cpp)
target_include_directories(test_support_win PUBLIC ${_tests} ${_tests}/support)
target_include_directories(test_support_win PRIVATE ${PROJECT_SOURCE_DIR}/update/core/windows ${PROJECT_SOURCE_DIR}/common)
target_link_libraries(test_support_win PUBLIC GTest::gtest ws2_32 PkgConfig::ZSTD PkgConfig::SODIUM)

function(windows_test name)
  add_executable(${name} ${ARGN})
  target_link_options(${name} PRIVATE ${WINDOWS_STATIC_LINK})
  target_link_libraries(${name} PRIVATE update_core test_support_win GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# Every core test runs on Windows too; a case the platform cannot make (symbolic links, FIFOs,
# permission bits) is skipped with its reason (tests/support/TestPlatform.h).
set(WINDOWS_PORTABLE_TESTS cookie_jar failures gbk listed_name timestamp config ini http_client fetch_verified
    unix_time app_path program_start file_digest patch safe_file program_tree
    install_files signed_list minisign update_run)
foreach(t ${WINDOWS_PORTABLE_TESTS})
  windows_test(update_core_${t}_test ${_tests}/update/core/${t}_test.cpp)
endforeach()

# The Windows file layer's own tests.
file(GLOB _win_tests CONFIGURE_DEPENDS ${_tests}/update/core/windows/*_test.cpp)
foreach(src ${_win_tests})
  get_filename_component(name ${src} NAME_WE)
  windows_test(update_core_windows_${name} ${src})
endforeach()

# A core test added without its Windows build is reported as skipped, never left out in silence.
file(GLOB _all CONFIGURE_DEPENDS ${_tests}/update/core/*_test.cpp)
foreach(src ${_all})
  get_filename_component(name ${src} NAME_WE)
  string(REGEX REPLACE "_test$" "" short ${name})
  if(short IN_LIST WINDOWS_PORTABLE_TESTS)
    continue()
  endif()
  add_test(NAME update_core_${name} COMMAND ${CMAKE_COMMAND} -E echo "SKIPPED on Windows: ${name}.cpp not built for Windows")
  set_tests_properties(update_core_${name} PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED on Windows:")
endforeach()

# The driver updates program folders (an ASCII and a Chinese name) from a release made by the
# Linux build's update-publish and served by nginx on 127.0.0.1.
if(WINDOWS_LINUX_BUILD)
  add_test(NAME update_windows_driver_e2e
    COMMAND bash ${_tests}/update/windows/driver-e2e.sh $<TARGET_FILE:update-driver> ${WINDOWS_LINUX_BUILD})
  set_tests_properties(update_windows_driver_e2e PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
if(WINDOWS_LINUX_BUILD AND TARGET update)
  add_test(NAME update_windows_wizard_e2e
    COMMAND bash ${_tests}/update/windows/wizard-e2e.sh $<TARGET_FILE_DIR:update> ${WINDOWS_LINUX_BUILD}
            ${CMAKE_BINARY_DIR}/wizard-shots)
  set_tests_properties(update_windows_wizard_e2e PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 RUN_SERIAL ON)
endif()
