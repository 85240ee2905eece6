# cpack makes three packages from one build: the radio's .deb, the publisher's .deb and a .tar.gz
# of the updater's ready program folder. cmake/CPackPerGenerator.cmake picks each generator's
# components.
set(CPACK_PACKAGE_NAME melvora-tools)
set(CPACK_PACKAGE_VENDOR "Melvora tools developers")
set(CPACK_PACKAGE_CONTACT "Melvora tools developers <melvora-tools@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackPerGenerator.cmake)

# --- .deb
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")

set(CPACK_DEBIAN_RADIO_PACKAGE_NAME ${PACKAGE_RADIO})
set(CPACK_DEBIAN_RADIO_PACKAGE_SECTION sound)
# Qt's Chinese translation gives both programs' standard buttons their texts. rtspsrc, the
# depayloaders and the Pulse sink are always needed; which decoders a station needs
# depends on its codec, so those come as recommendations.
set(CPACK_DEBIAN_RADIO_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-pulseaudio, qt6-translations-l10n")
# Without a CJK font every Chinese label of both programs shows as boxes.
set(CJK_FONTS "fonts-noto-cjk | fonts-wqy-zenhei | fonts-wqy-microhei")
set(CPACK_DEBIAN_RADIO_PACKAGE_RECOMMENDS
  "gstreamer1.0-plugins-bad, gstreamer1.0-plugins-ugly, gstreamer1.0-libav, ${CJK_FONTS}")
# cpack indents the lines after the synopsis and writes an empty line as " .".
set(CPACK_COMPONENT_RADIO_DESCRIPTION "tray radio player for eight RTSP stations
Ondaro (the program sonoril) lives in the notification area. A right click on
its icon offers eight national radio stations streamed over RTSP, stop, an
about box and exit; notices on the icon follow the player (connecting,
buffering, playing). The station host is set in ~/.config/sonoril/sonoril.ini.")

set(CPACK_DEBIAN_PUBLISHER_PACKAGE_NAME ${PACKAGE_PUBLISHER})
set(CPACK_DEBIAN_PUBLISHER_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PUBLISHER_PACKAGE_DEPENDS "minisign, qt6-translations-l10n")
set(CPACK_DEBIAN_PUBLISHER_PACKAGE_RECOMMENDS "${CJK_FONTS}")
set(CPACK_COMPONENT_PUBLISHER_DESCRIPTION "release tool and online updater kit for Melvora programs
update-publish lists a release folder's files with their time stamps, sizes
and hashes in the server list NAME.htm, signs the list with minisign, and
checks a served release as the updater fetches it.

The updater kit in ${UPDATE_KIT_FULL_DIR} holds update.bin, the online
updater a publisher ships in each program folder, with an example zerv.ini
(GBK) and a README of the folder layout.")
# The .debs install under the build's own prefix, which the texts above and the man pages name;
# scripts/package.sh builds with /usr.
set(CPACK_DEB_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

# --- .tar.gz of the program folder
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_FOLDER_FILE_NAME melvora-update-folder-${PROJECT_VERSION})

include(CPack)
