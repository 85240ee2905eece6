# The fault tests stream from the RTSP test server, stop and restart it; they take a while.
if(TARGET sonoril_core_player_faults_test)
  add_dependencies(sonoril_core_player_faults_test rtsp-test-server)
  set_tests_properties(sonoril_core_player_faults_test PROPERTIES TIMEOUT 900)
endif()
if(TARGET sonoril_core_player_sound_test)
  add_dependencies(sonoril_core_player_sound_test rtsp-test-server)
endif()
# The sound tests run against PulseAudio and against PipeWire.
if(TARGET sonoril_core_player_sound_test)
  project_add_pipewire_twin(sonoril_core_player_sound_test)
endif()
# The SDP parse of the codec test owns its message through AutoRelease.
if(TARGET sonoril_core_xiph_config_test)
  target_include_directories(sonoril_core_xiph_config_test PRIVATE ${PROJECT_SOURCE_DIR}/common)
endif()
