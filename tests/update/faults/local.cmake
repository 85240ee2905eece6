# The updater under faults: a full disk, kills mid-install and hostile servers, each run through
# update-driver as a child process.
find_package(Threads REQUIRED)
add_library(faults_support STATIC ${CMAKE_CURRENT_LIST_DIR}/FaultSupport.cpp ${CMAKE_CURRENT_LIST_DIR}/FaultSupport.h)
target_include_directories(faults_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(faults_support PUBLIC test_support PkgConfig::SODIUM Threads::Threads)

file(GLOB FAULT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(src ${FAULT_TESTS})
  get_filename_component(name ${src} NAME_WE)
  project_add_test(NAME update_faults_${name} SOURCES ${src} LIBS faults_support update_core test_support test_main LABELS faults
                   TIMEOUT 1500)
  add_dependencies(update_faults_${name} update-driver update-publish)
endforeach()
