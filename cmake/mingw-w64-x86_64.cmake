# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 GCC (posix thread model: C++20
# threads and coroutines). Programs are linked -static, so they need no MinGW DLL beside them.
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# TESS_WINDOWS_DEPS: the folder scripts/windows-deps builds the libraries into (default
# $HOME/.cache/tess-desktop/windows-deps, or the environment's TESS_WINDOWS_DEPS).
# TESS_WINE_EMULATOR (default ON): programs built here (the tests) run under Wine through
# cmake/wine-run, in a Wine prefix of this build folder, TESS_WINE_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESS_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESS_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESS_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TESS_MINGW_HOST}-windres)

if(NOT TESS_WINDOWS_DEPS)
  if(DEFINED ENV{TESS_WINDOWS_DEPS})
    set(TESS_WINDOWS_DEPS "$ENV{TESS_WINDOWS_DEPS}")
  else()
    set(TESS_WINDOWS_DEPS "$ENV{HOME}/.cache/tess-desktop/windows-deps")
  endif()
endif()
set(TESS_WINDOWS_DEPS "${TESS_WINDOWS_DEPS}" CACHE PATH
    "Folder of the cross-built Windows libraries (scripts/windows-deps)")
# try_compile projects read this file again: they get the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESS_WINDOWS_DEPS)

# Libraries and headers only from MinGW's own folder and the cross-built ones; programs from the
# build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TESS_MINGW_HOST} ${TESS_WINDOWS_DEPS}/prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without -static a program needs libwinpthread-1.dll, libstdc++-6.dll and libgcc_s_seh-1.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

option(TESS_WINE_EMULATOR "Run the Windows programs built here (tests) under Wine" ON)
if(TESS_WINE_EMULATOR)
  set(TESS_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH
      "Wine prefix in which the tests run (created on first use)")
  # One program without arguments: gtest_discover_tests (PRE_TEST) would run an emulator with
  # arguments as one file name. It names the prefix to cmake/wine-run.
  set(tess_wine_run "${CMAKE_BINARY_DIR}/wine-run")
  file(WRITE "${tess_wine_run}"
       "#!/bin/sh\nexec '${CMAKE_CURRENT_LIST_DIR}/wine-run' '${TESS_WINE_PREFIX}' \"$@\"\n")
  file(CHMOD "${tess_wine_run}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${tess_wine_run}")
endif()
