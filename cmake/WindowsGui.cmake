# The wizard for Windows against the cross-built qtbase. Qt Svg is not to be had, so the SVG
# pictures are rendered to PNGs at build time (common/Pictures.cmake) and compiled in as resources.
set(CMAKE_AUTOMOC ON)
set(QT_HOST_PATH /usr CACHE PATH "host Qt for moc and rcc")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
include(${PROJECT_SOURCE_DIR}/common/Pictures.cmake)

set(_gui ${PROJECT_SOURCE_DIR}/update/gui)
file(GLOB _common CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/common/*.cpp ${PROJECT_SOURCE_DIR}/common/*.h)
list(FILTER _common EXCLUDE REGEX ".*/Picture\\.(cpp|h)$")
add_library(common_gui STATIC ${_common})
target_include_directories(common_gui PUBLIC ${PROJECT_SOURCE_DIR}/common)
target_link_libraries(common_gui PUBLIC Qt6::Widgets)
add_library(common_picture_png STATIC ${PROJECT_SOURCE_DIR}/common/Picture.cpp
            ${PROJECT_SOURCE_DIR}/common/png/PictureSource.cpp)
target_include_directories(common_picture_png PUBLIC ${PROJECT_SOURCE_DIR}/common)
target_link_libraries(common_picture_png PUBLIC Qt6::Widgets)

file(GLOB _gui_sources CONFIGURE_DEPENDS ${_gui}/*.cpp ${_gui}/*.h)
list(FILTER _gui_sources EXCLUDE REGEX ".*/main\\.cpp$")
# On Windows a window under a modal box is disabled: no close request reaches it to be lost.
add_library(update_gui STATIC ${_gui_sources} ${_gui}/platform/BlockedCloseNone.cpp)
target_include_directories(update_gui PUBLIC ${_gui})
target_link_libraries(update_gui PUBLIC update_core common_gui common_picture_png Qt6::Widgets)
# The pictures the SVG form draws, at the sizes the wizard shows them (the side picture also
# at twice its size, for screens that scale).
picture_pngs(update_gui update /update/images ${_gui}/images
  icon:16x16,24x24,32x32,48x48,64x64,128x128 busy:16x16,32x32 done:16x16,32x32 failed:16x16,32x32
  side:115x229,230x458)

# A window program (no console); the Qt DLLs and the platform plugin go beside it.
add_executable(update WIN32 ${_gui}/main.cpp)
target_link_libraries(update PRIVATE update_gui)
set(_qt_prefix ${Qt6_DIR}/../../..)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll OUTPUT_VARIABLE _stdcxx
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll OUTPUT_VARIABLE _gcc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(_runtime ${_stdcxx} ${_gcc} /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll)
add_custom_command(TARGET update POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Qt6::Core> $<TARGET_FILE:Qt6::Gui>
          $<TARGET_FILE:Qt6::Widgets> $<TARGET_FILE_DIR:update>
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_runtime} $<TARGET_FILE_DIR:update>
  COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:update>/platforms
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_qt_prefix}/plugins/platforms/qwindows.dll
          $<TARGET_FILE_DIR:update>/platforms/
  VERBATIM)
