# Install helpers shared by the programs' CMakeLists. Components: "radio" (the sonoril package),
# "publisher" (update-publish and the updater kit) and "folder" (the updater's ready program
# folder, packed as a .tar.gz only; a plain install leaves it out).

set(PACKAGE_RADIO sonoril)
set(PACKAGE_PUBLISHER melvora-publisher)
# The kit a publisher copies into a program folder: update.bin, an example zerv.ini, README.
set(UPDATE_KIT_DIR ${CMAKE_INSTALL_LIBEXECDIR}/melvora-update)
# The same places as absolute paths, for the texts that name them (man pages, the kit's README,
# the package description); configure_file puts them in, so they follow the install prefix.
set(UPDATE_KIT_FULL_DIR ${CMAKE_INSTALL_FULL_LIBEXECDIR}/melvora-update)
set(PUBLISHER_DOC_FULL_DIR ${CMAKE_INSTALL_FULL_DATADIR}/doc/${PACKAGE_PUBLISHER})

find_program(GZIP gzip REQUIRED)
add_custom_target(install-data ALL)

# Debian wants man pages and changelogs compressed with gzip -9n (no name or time stamp inside).
function(project_gzip src out)
  add_custom_command(OUTPUT ${out}
    COMMAND ${GZIP} -9nc ${src} > ${out}
    DEPENDS ${src}
    VERBATIM)
  string(MAKE_C_IDENTIFIER "gz_${out}" target)
  add_custom_target(${target} DEPENDS ${out})
  add_dependencies(install-data ${target})
endfunction()

# project_install_man(<page source, e.g. foo.1> <component>)
function(project_install_man src component)
  get_filename_component(page ${src} NAME)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
  set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
  project_gzip(${src} ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

# project_install_docs(<package> <component>): copyright and changelog.gz in the package's doc folder.
function(project_install_docs package component)
  set(dir ${CMAKE_BINARY_DIR}/doc/${package})
  set(PACKAGE ${package})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${dir}/changelog @ONLY)
  project_gzip(${dir}/changelog ${dir}/changelog.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()

# project_install_renamed(<target> <destination> <name> <component> [EXCLUDE_FROM_ALL]): installs an
# executable under another name, stripped like install(TARGETS) when the install asks for it.
function(project_install_renamed target destination name component)
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${destination} RENAME ${name}
    COMPONENT ${component} ${ARGN})
  install(CODE "
    set(f \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\")
    if(CMAKE_INSTALL_DO_STRIP AND EXISTS \"\${f}\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${f}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()"
    COMPONENT ${component} ${ARGN})
endfunction()
