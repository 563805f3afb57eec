# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64),
# the POSIX thread flavour so that std::thread and friends work. Programs run
# through Wine, so ctest can run the cross-built tests on this machine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_tessarune_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_tessarune_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_tessarune_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_tessarune_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_tessarune_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

get_filename_component(tessarune_toolchain_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${tessarune_toolchain_root}/tests/windows/wine-run")
