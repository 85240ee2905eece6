# The wizard for Windows against the cross-built qtbase. Qt Svg is not to be had, so the SVG
# pictures are rendered to PNGs at build time (rsvg-convert) and compiled in as resources.
set(CMAKE_AUTOMOC ON)
set(QT_HOST_PATH /usr CACHE PATH "host Qt for moc and rcc")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
find_program(RSVG_CONVERT rsvg-convert REQUIRED NO_CMAKE_FIND_ROOT_PATH)

set(_gui ${PROJECT_SOURCE_DIR}/update/gui)
set(_png ${CMAKE_BINARY_DIR}/update-png)
set(_pngs)
set(_qrc "<RCC><qresource prefix=\"/update/png\">\n")
function(_render svg out w h)
  add_custom_command(OUTPUT ${_png}/${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_png}
    COMMAND ${RSVG_CONVERT} -w ${w} -h ${h} -o ${_png}/${out} ${_gui}/images/${svg}
    DEPENDS ${_gui}/images/${svg} VERBATIM)
endfunction()
foreach(s 16 24 32 48 64 128)
  _render(icon.svg icon-${s}.png ${s} ${s})
  list(APPEND _pngs ${_png}/icon-${s}.png)
  string(APPEND _qrc "<file>icon-${s}.png</file>\n")
endforeach()
foreach(mark busy done failed)
  foreach(s 16 32)
    _render(${mark}.svg ${mark}-${s}.png ${s} ${s})
    list(APPEND _pngs ${_png}/${mark}-${s}.png)
    string(APPEND _qrc "<file>${mark}-${s}.png</file>\n")
  endforeach()
endforeach()
_render(side.svg side-1x.png 115 229)
_render(side.svg side-2x.png 230 458)
list(APPEND _pngs ${_png}/side-1x.png ${_png}/side-2x.png)
string(APPEND _qrc "<file>side-1x.png</file>\n<file>side-2x.png</file>\n</qresource></RCC>\n")
file(WRITE ${_png}/update_png.qrc.in "${_qrc}")
configure_file(${_png}/update_png.qrc.in ${_png}/update_png.qrc COPYONLY)
add_custom_command(OUTPUT ${_png}/qrc_update_png.cpp
  COMMAND Qt6::rcc --name update_png -o ${_png}/qrc_update_png.cpp ${_png}/update_png.qrc
  DEPENDS ${_pngs} ${_png}/update_png.qrc VERBATIM)

file(GLOB _common CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/common/*.cpp ${PROJECT_SOURCE_DIR}/common/*.h)
add_library(common_gui STATIC ${_common})
target_include_directories(common_gui PUBLIC ${PROJECT_SOURCE_DIR}/common)
target_link_libraries(common_gui PUBLIC Qt6::Widgets)

file(GLOB _gui_sources CONFIGURE_DEPENDS ${_gui}/*.cpp ${_gui}/*.h)
list(FILTER _gui_sources EXCLUDE REGEX ".*/(main|Pictures)\\.cpp$")
# On Windows a window under a modal box is disabled: no close request reaches it to be lost.
add_library(update_gui STATIC ${_gui_sources} ${_gui}/png/PicturesPng.cpp ${_gui}/platform/BlockedCloseNone.cpp
            ${_png}/qrc_update_png.cpp)
target_include_directories(update_gui PUBLIC ${_gui})
target_link_libraries(update_gui PUBLIC update_core common_gui Qt6::Widgets)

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
