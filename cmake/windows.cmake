# Windows build of the program (Qt 6 for MSVC or MinGW): the icon and version
# resource, the Qt DLLs gathered beside the installed executable, and an
# installer. Included by install.cmake after install(TARGETS tessarune).

# --- Icon and version information ---------------------------------------------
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
set_property(SOURCE ${_tessarune_rc} TARGET_DIRECTORY tessarune APPEND PROPERTY OBJECT_DEPENDS
  ${PROJECT_SOURCE_DIR}/assets/brand.ico ${PROJECT_BINARY_DIR}/windows-rc/tessarune_version.h)

# --- Runtime libraries ---------------------------------------------------------
# windeployqt comes with Qt, beside qmake. Qt 6.4 has no deploy-script helper
# for applications, so it runs from the install step, on the installed program.
find_program(TESSARUNE_WINDEPLOYQT windeployqt
  HINTS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}"
  DOC "Qt's windeployqt, which copies the Qt DLLs and plugins beside the program")

# The program uses Widgets only: no Qt translations (its texts are its own),
# no Direct3D shader compiler and no software OpenGL (both for Qt Quick).
set(_tessarune_deploy_flags --no-translations --no-system-d3d-compiler --no-opengl-sw)
if(MSVC)
  # The Visual C++ runtime goes beside the program from the compiler's own
  # redistributable folder, so no separate vc_redist install is needed.
  set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION ${CMAKE_INSTALL_BINDIR})
  include(InstallRequiredSystemLibraries)
  list(APPEND _tessarune_deploy_flags --no-compiler-runtime)
endif()
# With MinGW, windeployqt copies libgcc, libstdc++ and winpthread from the
# compiler found on PATH.

if(TESSARUNE_WINDEPLOYQT)
  file(TO_CMAKE_PATH "${TESSARUNE_WINDEPLOYQT}" _tessarune_windeployqt)
  install(CODE "set(_tessarune_windeployqt \"${_tessarune_windeployqt}\")
set(_tessarune_deploy_flags ${_tessarune_deploy_flags})
set(_tessarune_exe \"${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:tessarune>\")")
  install(CODE [[
    set(_tessarune_exe "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_tessarune_exe}")
    message(STATUS "Gathering the Qt libraries beside ${_tessarune_exe}")
    execute_process(
      COMMAND "${_tessarune_windeployqt}" ${_tessarune_deploy_flags} "${_tessarune_exe}"
      RESULT_VARIABLE _tessarune_result)
    if(NOT _tessarune_result EQUAL 0)
      message(FATAL_ERROR "windeployqt failed (${_tessarune_result})")
    endif()
  ]])
else()
  message(WARNING "windeployqt not found: the installed program will lack the Qt DLLs. "
                  "Pass -DTESSARUNE_WINDEPLOYQT=<Qt>/bin/windeployqt.exe.")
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
set(CPACK_PACKAGE_EXECUTABLES tessarune Tessarune)  # Start menu entry
set(CPACK_NSIS_PACKAGE_NAME Tessarune)
set(CPACK_NSIS_DISPLAY_NAME Tessarune)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
endif()
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/assets/brand.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/assets/brand.ico)
set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\tessarune.exe")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# The program writes its start-at-login value at every start; it must not
# outlive the program.
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS
  "DeleteRegValue HKCU 'Software\\Microsoft\\Windows\\CurrentVersion\\Run' 'Tessarune'")
