# The release tool's tests run the built program; the publisher's path also runs nginx and the
# console updater.
project_add_test(NAME update_publish_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/publish_test.cpp
                 LIBS update_core test_support test_main)
add_dependencies(update_publish_test update-publish)
project_add_test(NAME update_publish_path_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/publisher_path_test.cpp
                 LIBS test_support test_main LABELS e2e)
add_dependencies(update_publish_path_test update-publish update-driver)
