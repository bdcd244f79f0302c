# The Debian package of the agent (`make package`, the `package` presets): the program, its menu entry,
# icons, AppStream metadata, manual page and the files Debian asks of every package. The name, version and
# description come from the manifest, the one place they are written; the changelog's newest entry must be
# of the same version.

set(ZELK_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/linux)
set(ZELK_AGENT_DIR ${PROJECT_SOURCE_DIR}/agent)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${ZELK_AGENT_DIR}/manifest.json ${ZELK_PACKAGING_DIR}/changelog ${ZELK_PACKAGING_DIR}/description.txt)

file(READ ${ZELK_AGENT_DIR}/manifest.json manifest)
string(JSON ZELK_PRODUCT_NAME GET "${manifest}" product name)
string(JSON ZELK_VERSION GET "${manifest}" product version)
string(JSON ZELK_IDENTIFIER GET "${manifest}" product identifier)
string(JSON ZELK_DESCRIPTION GET "${manifest}" product description)
string(JSON ZELK_PACKAGE_NAME GET "${manifest}" product package_name)
string(JSON ZELK_AUTHORS GET "${manifest}" product authors)
file(READ ${ZELK_PACKAGING_DIR}/description.txt ZELK_LONG_DESCRIPTION)
string(STRIP "${ZELK_LONG_DESCRIPTION}" ZELK_LONG_DESCRIPTION)

# The newest changelog entry: its version must be the manifest's, and its date is the release date the
# AppStream metadata gives.
file(STRINGS ${ZELK_PACKAGING_DIR}/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^${ZELK_PACKAGE_NAME} \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/linux/changelog: the first line does not name ${ZELK_PACKAGE_NAME}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL ZELK_VERSION)
  message(FATAL_ERROR "packaging/linux/changelog: the newest entry is ${CMAKE_MATCH_1}, "
                      "the manifest's version ${ZELK_VERSION}; add an entry for ${ZELK_VERSION}")
endif()
file(STRINGS ${ZELK_PACKAGING_DIR}/changelog changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT changelog_trailer MATCHES "^ -- (.+ <[^>]+>)  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "packaging/linux/changelog: the newest entry has no trailer line with its date")
endif()
set(ZELK_MAINTAINER "${CMAKE_MATCH_1}")
set(day "${CMAKE_MATCH_2}")
set(year "${CMAKE_MATCH_4}")
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months "${CMAKE_MATCH_3}" month)
math(EXPR month "${month} + 1")
if(month LESS 10)
  set(month "0${month}")
endif()
if(day LESS 10)
  set(day "0${day}")
endif()
set(ZELK_RELEASE_DATE "${year}-${month}-${day}")

set(generated ${PROJECT_BINARY_DIR}/packaging)
configure_file(${ZELK_PACKAGING_DIR}/com.zelk.desktop-agent.desktop.in
  ${generated}/${ZELK_IDENTIFIER}.desktop @ONLY)
configure_file(${ZELK_PACKAGING_DIR}/com.zelk.desktop-agent.metainfo.xml.in
  ${generated}/${ZELK_IDENTIFIER}.metainfo.xml @ONLY)
configure_file(${ZELK_PACKAGING_DIR}/zelk-desktop-agent.1.in ${generated}/${ZELK_PACKAGE_NAME}.1 @ONLY)

# Debian keeps the changelog and manual pages compressed, without a time stamp in the gzip header.
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(OUTPUT ${generated}/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9nc ${ZELK_PACKAGING_DIR}/changelog > ${generated}/changelog.gz
  DEPENDS ${ZELK_PACKAGING_DIR}/changelog VERBATIM)
add_custom_command(OUTPUT ${generated}/${ZELK_PACKAGE_NAME}.1.gz
  COMMAND ${GZIP_PROGRAM} -9nc ${generated}/${ZELK_PACKAGE_NAME}.1 > ${generated}/${ZELK_PACKAGE_NAME}.1.gz
  DEPENDS ${generated}/${ZELK_PACKAGE_NAME}.1 VERBATIM)
add_custom_target(zelk_package_files ALL
  DEPENDS ${generated}/changelog.gz ${generated}/${ZELK_PACKAGE_NAME}.1.gz)

include(GNUInstallDirs)
install(TARGETS zelk-desktop-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (the package's) drops the compilers' notes too, as Debian's own packages do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/zelk-desktop-agent\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES ${generated}/${ZELK_IDENTIFIER}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${generated}/${ZELK_IDENTIFIER}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${generated}/${ZELK_PACKAGE_NAME}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${generated}/changelog.gz ${ZELK_PACKAGING_DIR}/copyright
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ZELK_PACKAGE_NAME})
# The bundle icons that are pictures for the desktop's icon theme, by their size; the "@2x" one is the
# 256 x 256 picture. The status-bar icons need no file: the program carries them.
string(JSON icon_count LENGTH "${manifest}" build bundle_icons)
math(EXPR last_icon "${icon_count} - 1")
foreach(i RANGE ${last_icon})
  string(JSON icon GET "${manifest}" build bundle_icons ${i})
  if(icon MATCHES "([0-9]+)x([0-9]+)(@2x)?\\.png$")
    if(CMAKE_MATCH_3)
      math(EXPR width "${CMAKE_MATCH_1} * 2")
      math(EXPR height "${CMAKE_MATCH_2} * 2")
    else()
      set(width ${CMAKE_MATCH_1})
      set(height ${CMAKE_MATCH_2})
    endif()
    install(FILES ${ZELK_AGENT_DIR}/${icon}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${width}x${height}/apps
      RENAME ${ZELK_IDENTIFIER}.png)
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZELK_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${ZELK_VERSION})
set(CPACK_PACKAGE_VENDOR ${ZELK_AUTHORS})
set(CPACK_PACKAGE_CONTACT ${ZELK_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${ZELK_DESCRIPTION}\n${ZELK_LONG_DESCRIPTION}")
# The libraries the program links, as dpkg-shlibdeps finds them, and what it needs without linking it: the
# web engine's sandbox (bubblewrap and its D-Bus proxy, which the engine runs its web processes under) and
# the colour emoji font the pages draw their icons with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bubblewrap, xdg-dbus-proxy, fonts-noto-color-emoji")
include(CPack)
