# Cross build for 64-bit Windows with MinGW-w64 from a Linux host; programs built for the
# target (the test executables) run under Wine.
#
# The POSIX thread-model compilers are used because the win32 thread model of MinGW-w64 lacks
# std::mutex and std::condition_variable, which GoogleTest needs.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CARTFLASH_MINGW_PREFIX x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${CARTFLASH_MINGW_PREFIX}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${CARTFLASH_MINGW_PREFIX}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${CARTFLASH_MINGW_PREFIX}-windres)

# Headers and libraries come from the MinGW-w64 sysroot only; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${CARTFLASH_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's wine64 package puts `wine` on the path; older layouts only have `wine64`.
find_program(CARTFLASH_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(CARTFLASH_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CARTFLASH_WINE})
endif()
