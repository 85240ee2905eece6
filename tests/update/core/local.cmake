# The publisher tool's test runs the built program.
add_dependencies(update_core_publish_test update-publish)
