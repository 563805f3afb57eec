# Windows build of the program (Qt 6 for MSVC or MinGW, native or cross): the
# icon, version and manifest resources, the DLLs gathered (and stripped)
# beside the installed executable, Qt's Japanese texts, the licences, and an
# installer. Included by install.cmake after install(TARGETS tessarune).

# --- Icon, version information and manifest -----------------------------------
# CMake enables the resource compiler with C++ on Windows (rc.exe, windres).
set(_tessarune_rc ${PROJECT_SOURCE_DIR}/src/tray/tessarune.rc)
target_sources(tessarune PRIVATE ${_tessarune_rc})
# The version goes to the script in a header: windres loses the quotes of a
# string given with -D.
set(_tessarune_patch ${PROJECT_VERSION_PATCH})
if(_tessarune_patch STREQUAL "")
  set(_tessarune_patch 0)
endif()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/windows-rc/tessarune_version.h CONTENT
"#define TESSARUNE_VERSION_MAJOR ${PROJECT_VERSION_MAJOR}
#define TESSARUNE_VERSION_MINOR ${PROJECT_VERSION_MINOR}
#define TESSARUNE_VERSION_PATCH ${_tessarune_patch}
#define TESSARUNE_VERSION_STRING \"${PROJECT_VERSION}\"
")
# Both resource compilers look for the script's files on the include path.
target_include_directories(tessarune PRIVATE ${PROJECT_SOURCE_DIR}/assets ${PROJECT_BINARY_DIR}/windows-rc)
# The manifest lies beside the script; only the script's compilation needs its folder.
set_property(SOURCE ${_tessarune_rc} TARGET_DIRECTORY tessarune APPEND PROPERTY INCLUDE_DIRECTORIES
  ${PROJECT_SOURCE_DIR}/src/tray)
set_property(SOURCE ${_tessarune_rc} TARGET_DIRECTORY tessarune APPEND PROPERTY OBJECT_DEPENDS
  ${PROJECT_SOURCE_DIR}/assets/brand.ico ${PROJECT_BINARY_DIR}/windows-rc/tessarune_version.h
  ${PROJECT_SOURCE_DIR}/src/tray/tessarune.manifest)

# --- Runtime libraries ---------------------------------------------------------
# The install step copies what the program needs to run on its own: the
# platform, style and icon plugins, and every DLL that the executable and
# those plugins import, found by reading their import tables (objdump or
# dumpbin, through file(GET_RUNTIME_DEPENDENCIES)) in Qt's and the compiler's
# folders. Reading the imports, rather than running windeployqt, needs no
# Windows program at build time (a cross build has no windeployqt, and
# windeployqt does not copy MinGW's runtime), and a DLL added by a newer Qt
# or compiler is found without a list to keep up to date.
set(_tessarune_plugins)
foreach(_plugin IN ITEMS QWindowsIntegrationPlugin:platforms QWindowsVistaStylePlugin:styles QICOPlugin:imageformats)
  string(REPLACE ":" ";" _plugin "${_plugin}")
  list(GET _plugin 0 _target)
  list(GET _plugin 1 _folder)
  if(NOT TARGET Qt6::${_target})
    message(FATAL_ERROR "Qt has no ${_target}: the program cannot run without it")
  endif()
  list(APPEND _tessarune_plugins "$<TARGET_FILE:Qt6::${_target}>|${_folder}")
endforeach()

set(_tessarune_dll_dirs "$<TARGET_FILE_DIR:Qt6::Core>")
if(MINGW)
  # libstdc++, libgcc and winpthread: the Qt DLLs import them, so linking the
  # program statically would not do.
  foreach(_dll IN ITEMS libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
                    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${_path}" AND EXISTS "${_path}")
      get_filename_component(_path "${_path}" DIRECTORY)
      get_filename_component(_path "${_path}" REALPATH)
      list(APPEND _tessarune_dll_dirs "${_path}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _tessarune_dll_dirs)
endif()
if(MSVC)
  # The Visual C++ runtime goes beside the program from the compiler's own
  # redistributable folder, so no separate vc_redist install is needed.
  set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION ${CMAKE_INSTALL_BINDIR})
  include(InstallRequiredSystemLibraries)
endif()

# MinGW has objdump, native or cross: the imports are read with it, names
# matched without regard to case as Windows does (file(GET_RUNTIME_DEPENDENCIES)
# looks for the lower-cased name, which a Linux file system does not find).
# MSVC has no objdump; there CMake reads the imports with dumpbin.
set(_tessarune_objdump "")
if(MINGW)
  if(NOT CMAKE_OBJDUMP)
    message(FATAL_ERROR "No objdump for the target: the DLLs cannot be gathered")
  endif()
  set(_tessarune_objdump "${CMAKE_OBJDUMP}")
endif()

# The gathered DLLs and plugins keep their debug sections (libstdc++ alone is
# 23 MB with them); an install with --strip, and CPack's (CPACK_STRIP_FILES),
# strip them as install(TARGETS) does the program.
set(_tessarune_strip "")
if(MINGW AND CMAKE_STRIP)
  set(_tessarune_strip "${CMAKE_STRIP}")
endif()

install(CODE "set(_tessarune_objdump \"${_tessarune_objdump}\")
set(_tessarune_strip \"${_tessarune_strip}\")
set(_tessarune_exe \"${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:tessarune>\")
set(_tessarune_bin \"${CMAKE_INSTALL_BINDIR}\")
set(_tessarune_plugins \"${_tessarune_plugins}\")
set(_tessarune_dll_dirs \"${_tessarune_dll_dirs}\")")
install(CODE [[
  set(_bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_tessarune_bin}")
  function(_tessarune_strip_file _file)
    if(CMAKE_INSTALL_DO_STRIP AND _tessarune_strip)
      execute_process(COMMAND "${_tessarune_strip}" --strip-unneeded "${_file}" RESULT_VARIABLE _status)
      if(NOT _status EQUAL 0)
        message(FATAL_ERROR "${_tessarune_strip} cannot strip ${_file}")
      endif()
    endif()
  endfunction()
  set(_pending "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_tessarune_exe}")
  foreach(_plugin IN LISTS _tessarune_plugins)
    string(REPLACE "|" ";" _plugin "${_plugin}")
    list(GET _plugin 0 _file)
    list(GET _plugin 1 _folder)
    file(INSTALL DESTINATION "${_bin}/${_folder}" TYPE SHARED_LIBRARY FILES "${_file}")
    get_filename_component(_name "${_file}" NAME)
    _tessarune_strip_file("${_bin}/${_folder}/${_name}")
    list(APPEND _pending "${_bin}/${_folder}/${_name}")
  endforeach()

  # Every DLL in the search folders, by lower-case name.
  set(_known)
  foreach(_dir IN LISTS _tessarune_dll_dirs)
    file(GLOB _dlls "${_dir}/*.dll" "${_dir}/*.DLL")
    foreach(_dll IN LISTS _dlls)
      get_filename_component(_name "${_dll}" NAME)
      string(TOLOWER "${_name}" _name)
      if(NOT DEFINED _where_${_name})
        set(_where_${_name} "${_dll}")
        list(APPEND _known "${_name}")
      endif()
    endforeach()
  endforeach()

  set(_copied)
  set(_missing)
  if(_tessarune_objdump)
    while(_pending)
      list(POP_FRONT _pending _file)
      execute_process(COMMAND "${_tessarune_objdump}" -p "${_file}" OUTPUT_VARIABLE _dump RESULT_VARIABLE _status)
      if(NOT _status EQUAL 0)
        message(FATAL_ERROR "objdump cannot read ${_file}")
      endif()
      string(REGEX MATCHALL "DLL Name: [^
]+" _imports "${_dump}")
      foreach(_import IN LISTS _imports)
        string(REPLACE "DLL Name: " "" _import "${_import}")
        string(STRIP "${_import}" _import)
        string(TOLOWER "${_import}" _name)
        # (No IN_LIST: the install script runs without the project's policies.)
        list(FIND _copied "${_name}" _seen)
        if(NOT _seen EQUAL -1)
          continue()
        endif()
        if(DEFINED _where_${_name})
          list(APPEND _copied "${_name}")
          file(INSTALL DESTINATION "${_bin}" TYPE SHARED_LIBRARY FILES "${_where_${_name}}")
          get_filename_component(_base "${_where_${_name}}" NAME)
          _tessarune_strip_file("${_bin}/${_base}")
          list(APPEND _pending "${_bin}/${_base}")
        elseif(_name MATCHES "^(lib|qt6|zlib|icu)")
          list(APPEND _missing "${_import}")
        endif()
        # Anything else is the system's own (kernel32, user32, the API sets...).
      endforeach()
    endwhile()
  else()
    file(GET_RUNTIME_DEPENDENCIES
      EXECUTABLES ${_pending}
      DIRECTORIES ${_tessarune_dll_dirs}
      RESOLVED_DEPENDENCIES_VAR _resolved
      UNRESOLVED_DEPENDENCIES_VAR _unresolved
      PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
      POST_EXCLUDE_REGEXES "^.*/[Ww][Ii][Nn][Dd][Oo][Ww][Ss]/")
    foreach(_dll IN LISTS _resolved)
      file(INSTALL DESTINATION "${_bin}" TYPE SHARED_LIBRARY FILES "${_dll}")
    endforeach()
    foreach(_dll IN LISTS _unresolved)
      string(TOLOWER "${_dll}" _name)
      if(_name MATCHES "^(lib|qt6|zlib|icu)")
        list(APPEND _missing "${_dll}")
      endif()
    endforeach()
  endif()
  # A library of Qt's or the compiler's that is missing would only show on
  # the user's machine, so it stops the install here.
  if(_missing)
    message(FATAL_ERROR "Imported by the program or a plugin but in none of ${_tessarune_dll_dirs}: ${_missing}")
  endif()
]])

# --- Qt's own texts in Japanese -----------------------------------------------
# Qt's buttons, the line edit's menu and its other texts, from Qt's own
# translation beside the program (bin/translations, where the program looks
# first). Debian's qt6-translations-l10n has it for the cross build; a Qt
# installed on Windows keeps it in its translations folder.
set(_tessarune_qt_translations)
if(DEFINED QT6_INSTALL_PREFIX AND DEFINED QT6_INSTALL_TRANSLATIONS)
  list(APPEND _tessarune_qt_translations "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_TRANSLATIONS}")
endif()
list(APPEND _tessarune_qt_translations /usr/share/qt6/translations)
find_file(TESSARUNE_QTBASE_JA qtbase_ja.qm PATHS ${_tessarune_qt_translations} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
  DOC "Qt's Japanese translation (Debian: qt6-translations-l10n)")
if(NOT TESSARUNE_QTBASE_JA)
  message(FATAL_ERROR "No qtbase_ja.qm in ${_tessarune_qt_translations}: install qt6-translations-l10n")
endif()
install(FILES ${TESSARUNE_QTBASE_JA} DESTINATION ${CMAKE_INSTALL_BINDIR}/translations)

# --- Licences --------------------------------------------------------------------
# The project's licence and the notices of what ships with it, at the top of
# the folder, in the zip and in the installed folder alike. The versions come
# from scripts/build-windows, which knows what it built and with what.
set(TESSARUNE_QT_SOURCE_VERSION "${Qt6_VERSION}" CACHE STRING "Debian source version of the qt6-base that Qt for Windows was built from")
set(TESSARUNE_QT_CONFIGURE_OPTIONS "(not recorded)" CACHE STRING "The CMake options Qt for Windows was built with")
set(TESSARUNE_QT_TRANSLATIONS_VERSION "(not recorded)" CACHE STRING "Version of Debian's qt6-translations-l10n")
set(TESSARUNE_MINGW_GCC_VERSION "(not recorded)" CACHE STRING "Debian source version of gcc-mingw-w64")
set(TESSARUNE_MINGW_GCC_PACKAGE_VERSION "${CMAKE_CXX_COMPILER_VERSION}" CACHE STRING "Version of Debian's MinGW-w64 GCC packages")
set(TESSARUNE_MINGW_W64_VERSION "(not recorded)" CACHE STRING "Debian source version of mingw-w64")
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
if(MINGW)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/THIRD-PARTY-NOTICES.txt.in
                 ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION .)
  # The full licence texts, and Debian's record of every part of each source.
  foreach(_licence IN ITEMS
      /usr/share/common-licenses/LGPL-3:LGPL-3.0.txt
      /usr/share/common-licenses/GPL-3:GPL-3.0.txt
      /usr/share/doc/libqt6core6/copyright:qt6-base.copyright.txt
      /usr/share/doc/gcc-mingw-w64-base/copyright:gcc-mingw-w64.copyright.txt
      /usr/share/doc/mingw-w64-common/copyright:mingw-w64.copyright.txt
      /usr/share/doc/nlohmann-json3-dev/copyright:nlohmann-json.copyright.txt)
    string(REPLACE ":" ";" _licence "${_licence}")
    list(GET _licence 0 _from)
    list(GET _licence 1 _to)
    if(NOT EXISTS "${_from}")
      message(FATAL_ERROR "No ${_from}: the notices that ship with the DLLs need it")
    endif()
    install(FILES "${_from}" DESTINATION licenses RENAME "${_to}")
  endforeach()
else()
  message(WARNING "The third-party notices describe the MinGW build; this build ships none")
endif()

# --- Installer -----------------------------------------------------------------
# cpack -G NSIS: a setup program (needs NSIS 3); cpack -G ZIP: a portable folder.
set(CPACK_GENERATOR ZIP)
find_program(TESSARUNE_MAKENSIS makensis
  PATHS "$ENV{ProgramFiles}/NSIS" "$ENV{ProgramFiles\(x86\)}/NSIS"
  DOC "NSIS compiler for the setup program")
if(TESSARUNE_MAKENSIS)
  list(APPEND CPACK_GENERATOR NSIS)
endif()

set(CPACK_PACKAGE_INSTALL_DIRECTORY Tessarune)
set(CPACK_NSIS_PACKAGE_NAME Tessarune)
set(CPACK_NSIS_DISPLAY_NAME Tessarune)
# The setup program is the project's own template: a per-user install without
# elevation that quits a running Tessarune first and keeps its start-at-login
# value over an upgrade (what it does is said at its top).
set(CPACK_MODULE_PATH ${PROJECT_SOURCE_DIR}/packaging/windows)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/assets/brand.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/assets/brand.ico)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  # A 64-bit setup program (NSIS 3's amd64 stubs): it needs no 32-bit
  # subsystem, and Windows' installer detection leaves it alone.
  set(CPACK_NSIS_DEFINES "Target amd64-unicode")
endif()
# Tessarune-<version>-win64.zip and Tessarune-<version>-win64-setup.exe.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/windows-cpack.cmake)
