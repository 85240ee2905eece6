# The updater's GUI-free core: the shared files in update/core and the platform's own forms in
# update/core/posix or update/core/windows.
set(_core ${PROJECT_SOURCE_DIR}/update/core)
if(WIN32)
  set(_platform windows)
else()
  set(_platform posix)
endif()
file(GLOB UPDATE_CORE_SOURCES CONFIGURE_DEPENDS ${_core}/*.cpp ${_core}/*.h ${_core}/${_platform}/*.cpp
     ${_core}/${_platform}/*.h)
add_library(update_core STATIC ${UPDATE_CORE_SOURCES})
target_include_directories(update_core PUBLIC ${_core} ${_core}/${_platform})
# common/ for its header-only pieces (AutoRelease.h).
target_include_directories(update_core PRIVATE ${PROJECT_SOURCE_DIR}/common)
