# Install rules and packages. Included from the top-level CMakeLists.txt after
# the program target exists:
#   cmake --install <build> [--prefix /usr]    lays the program out
#   cpack --config <build>/CPackConfig.cmake  builds the package (.deb on Linux,
#                                              installer and .zip on Windows)

include(GNUInstallDirs)

install(TARGETS tessarune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(UNIX AND NOT APPLE)
  # The program links no library of its own, so the installed binary needs no
  # $ORIGIN search path; a Qt outside the system's library folders is still
  # found through the folders it was linked from.
  set_target_properties(tessarune PROPERTIES INSTALL_RPATH "" INSTALL_RPATH_USE_LINK_PATH ON)

  # The desktop entry and the metainfo, named and filled in after
  # TESSARUNE_APP_ID (the top-level CMakeLists.txt).
  foreach(_tessarune_kind IN ITEMS desktop metainfo.xml)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/app.${_tessarune_kind}.in
                   ${PROJECT_BINARY_DIR}/packaging/${TESSARUNE_APP_ID}.${_tessarune_kind} @ONLY)
  endforeach()
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${TESSARUNE_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${TESSARUNE_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  # Every size the theme has, PNG and the scalable SVG.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/icons/hicolor
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons
          FILES_MATCHING PATTERN "${TESSARUNE_APP_ID}.*")
endif()

if(WIN32)
  # After install(TARGETS): its deploy step works on the installed program.
  include(${CMAKE_CURRENT_LIST_DIR}/windows.cmake)
endif()

# --- Packages -------------------------------------------------------------------

# Values go to CPack as written, so no second level of escaping is needed.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME Tessarune)
set(CPACK_PACKAGE_VENDOR "The Tessarune developers")
set(CPACK_PACKAGE_CONTACT "The Tessarune developers <tessarune@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Copies a link to the clipboard when an avatar parameter fires")
set(CPACK_PACKAGE_DESCRIPTION
"Tessarune sits in the system tray beside a VR client. It keeps a table of
links, each pairing an avatar parameter name with a text, usually a web
address. When the VR client reports over OSC that one of those parameters has
become true, Tessarune copies the text to the clipboard, can announce the copy
in the VR client's chat box, and sets the parameter back to false.")
set(CPACK_STRIP_FILES ON)

if(UNIX AND NOT APPLE)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_NAME tessarune)
  # tessarune_<version>_<arch>.deb
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends: from the libraries the binary links (dpkg-shlibdeps). Qt's own
  # Japanese texts are loaded when there; without them Qt's buttons are English.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS qt6-translations-l10n)
  # The program runs on X, on a Wayland session through XWayland: Qt's xcb
  # platform is in libqt6gui6, and libwayland-client0 (for the Wayland
  # clipboard) comes from the binary's own links. A Wayland desktop brings
  # XWayland with it; without it the native Wayland platform (qt6-wayland)
  # is what the program falls back on.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xwayland, qt6-wayland")
  # A Debian revision: the package is not Debian's own upload of the source,
  # and its changelog is changelog.Debian.gz (tessarune_<version>-1_<arch>.deb).
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(TESSARUNE_DEB_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

  # /usr/share/doc/tessarune: the machine-readable copyright file (the licence
  # from LICENSE, in the format's indented form) and the changelog, compressed
  # as Debian's tools do (gzip -9n: no name, no time stamp).
  set(_tessarune_doc ${PROJECT_BINARY_DIR}/debian-doc)
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE _tessarune_licence)
  list(POP_FRONT _tessarune_licence) # "MIT License": the field names it
  set(TESSARUNE_EXPAT_TEXT "")
  foreach(_line IN LISTS _tessarune_licence)
    if(_line STREQUAL "")
      set(_line ".")
    endif()
    string(APPEND TESSARUNE_EXPAT_TEXT " ${_line}\n")
  endforeach()
  string(REGEX REPLACE "^ \\.\n" "" TESSARUNE_EXPAT_TEXT "${TESSARUNE_EXPAT_TEXT}")
  string(REGEX REPLACE "\n$" "" TESSARUNE_EXPAT_TEXT "${TESSARUNE_EXPAT_TEXT}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${_tessarune_doc}/copyright @ONLY)
  # The date of the source (SOURCE_DATE_EPOCH when set), so that the same
  # source makes the same package.
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(_tessarune_epoch "$ENV{SOURCE_DATE_EPOCH}")
  else()
    execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE _tessarune_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT _tessarune_epoch MATCHES "^[0-9]+$")
    string(TIMESTAMP _tessarune_epoch "%s" UTC)
  endif()
  execute_process(COMMAND date -u -R -d @${_tessarune_epoch}
                  OUTPUT_VARIABLE TESSARUNE_DEB_DATE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${_tessarune_doc}/changelog.Debian @ONLY)
  execute_process(COMMAND gzip -9nf ${_tessarune_doc}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${_tessarune_doc}/copyright ${_tessarune_doc}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tessarune)
endif()

include(CPack)
