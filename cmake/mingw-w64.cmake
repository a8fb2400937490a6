# Cross-builds for 64-bit Windows with Debian's mingw-w64 (POSIX thread model).
# The C++ runtime, libgcc and winpthread are linked statically, so the DLLs and programs built here
# import system DLLs only and run under wine or on Windows without any mingw DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Libraries and packages come from the mingw sysroot, plus any prefixes given in
# AVIWRITER_WINDOWS_PREFIXES (e.g. a cross-built GoogleTest); programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
if(DEFINED ENV{AVIWRITER_WINDOWS_PREFIXES})
  set(AVIWRITER_WINDOWS_PREFIXES "$ENV{AVIWRITER_WINDOWS_PREFIXES}")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${AVIWRITER_WINDOWS_PREFIXES})
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AVIWRITER_WINDOWS_PREFIXES)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run through wine when CMake or ctest needs to run them.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(AVIWRITER_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  if(AVIWRITER_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${AVIWRITER_WINE})
  endif()
endif()
