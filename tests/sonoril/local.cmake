# The RTSP test server the player tests and the benchmark stream from.
pkg_check_modules(GST_RTSP_SERVER REQUIRED IMPORTED_TARGET gstreamer-rtsp-server-1.0 gstreamer-rtsp-1.0)
add_executable(rtsp-test-server ${CMAKE_CURRENT_LIST_DIR}/server/rtsp_test_server.cpp)
target_link_libraries(rtsp-test-server PRIVATE PkgConfig::GST_RTSP_SERVER PkgConfig::GST)
target_include_directories(rtsp-test-server PRIVATE ${PROJECT_SOURCE_DIR}/common)

# Tests that stream need the server built first.
foreach(t sonoril_core_player_test)
  if(TARGET ${t})
    add_dependencies(${t} rtsp-test-server)
  endif()
endforeach()
