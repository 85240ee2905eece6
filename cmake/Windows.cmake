# The Windows build (cross-built with cmake/mingw-w64.cmake): the updater's core, its console
# driver, the wizard when Qt is found, and the core's tests. The radio stays Linux-only.
option(WERROR "Treat warnings as errors" OFF)
option(WINDOWS_GUI "Build the wizard (needs the cross-built qtbase)" ON)
include(CTest)

add_compile_options(-Wall -Wextra -Wpedantic)
# GCC 12 reports -Wrestrict inside libstdc++'s string concatenation in mingw builds only.
add_compile_options(-Wno-restrict)
if(WERROR)
  add_compile_options(-Werror)
endif()
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 _FILE_OFFSET_BITS=64)
# The console programs are one file each: no DLLs of the compiler to ship or to find under wine.
# The wizard links the compiler's runtime as DLLs, as the Qt DLLs beside it do.
set(WINDOWS_STATIC_LINK -static)

find_package(PkgConfig REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
find_package(Threads REQUIRED)

include(${PROJECT_SOURCE_DIR}/cmake/UpdateCore.cmake)
target_link_libraries(update_core PUBLIC PkgConfig::CURL PkgConfig::SODIUM PkgConfig::ZSTD Threads::Threads ntdll)

add_subdirectory(${PROJECT_SOURCE_DIR}/update/driver ${CMAKE_BINARY_DIR}/update/driver)
if(WINDOWS_GUI)
  include(${PROJECT_SOURCE_DIR}/cmake/WindowsGui.cmake)
endif()

if(BUILD_TESTING)
  include(${PROJECT_SOURCE_DIR}/cmake/WindowsTests.cmake)
endif()
