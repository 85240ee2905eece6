# The update run through the real window and HTTP client, against a local nginx serving a
# release made by update-publish.
project_add_test(NAME update_e2e_run_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_run_e2e_test.cpp
                 LIBS update_gui Qt6::Test test_support test_gui_support test_gui_main LABELS e2e)
add_dependencies(update_e2e_run_test update-publish)

# The real updater on Xvfb with openbox, driven through the X server against a scripted server.
project_add_test(NAME update_e2e_window_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_window_e2e_test.cpp
                 LIBS test_support test_main LABELS e2e TIMEOUT 300)
add_dependencies(update_e2e_window_test update update-publish)
