# Read by cpack once per generator: the .debs take the installed components, the archive only the
# program folder, with paths relative to the folder.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL radio publisher)
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CPACK_DEB_INSTALL_PREFIX})
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL folder)
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
  # Unpacked, it is one folder: melvora-update-folder-VERSION/{update.bin,zerv.ini,update/}.
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_ARCHIVE_FOLDER_FILE_NAME})
endif()
