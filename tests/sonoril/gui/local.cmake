# End-to-end: the real program in Xvfb with trayer as tray host, streaming from the RTSP test server.
add_test(NAME sonoril_gui_e2e_tray COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/e2e_tray.sh)
set_tests_properties(sonoril_gui_e2e_tray PROPERTIES
  LABELS "e2e"
  TIMEOUT 120
  SKIP_RETURN_CODE 77
  ENVIRONMENT "${PROJECT_TEST_ENV}")

# The real program started twice, with a private session bus and without one; the script sets
# its own display platform, as the end-to-end scripts do.
add_test(NAME sonoril_gui_single_instance COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/single_instance.sh)
set_tests_properties(sonoril_gui_single_instance PROPERTIES
  TIMEOUT 90
  SKIP_RETURN_CODE 77
  ENVIRONMENT "${PROJECT_TEST_ENV}")

# The window with the real player and a sound server of its own streams from the RTSP test server.
if(TARGET sonoril_gui_outage_test)
  add_dependencies(sonoril_gui_outage_test rtsp-test-server)
endif()
if(TARGET sonoril_gui_outage_test)
  project_add_pipewire_twin(sonoril_gui_outage_test)
endif()

# End to end: the error box that blocks nothing, a start without playbin, and the tray menu
# while the station or the sound server is gone.
foreach(script e2e_error_box e2e_no_player e2e_outage_menu)
  add_test(NAME sonoril_gui_${script} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/${script}.sh)
  set_tests_properties(sonoril_gui_${script} PROPERTIES
    LABELS "e2e"
    TIMEOUT 120
    SKIP_RETURN_CODE 77
    ENVIRONMENT "${PROJECT_TEST_ENV}")
endforeach()
if(TARGET sonoril_gui_volume_test)
  add_dependencies(sonoril_gui_volume_test rtsp-test-server)
  project_add_pipewire_twin(sonoril_gui_volume_test)
endif()
