# Fails unless a Windows program imports nothing but DLLs that every 64-bit Windows carries, so
# that the one .exe runs on a clean system with no runtime DLLs beside it.
#
#   cmake -DOBJDUMP=<x86_64-w64-mingw32-objdump> -DPROGRAM=<file.exe> -P check_system_imports.cmake

cmake_minimum_required(VERSION 3.25)

# DLLs of Windows itself that the program may import (compared without regard to case).
set(allowed_dlls
    kernel32.dll   # files, drives, console, Sleep
    user32.dll     # wvsprintfA
    advapi32.dll
    msvcrt.dll     # the C runtime MinGW-w64 builds on, part of every Windows
    bcrypt.dll     # cartdump: MD5, SHA-1, SHA-256 (Windows Vista and later)
    xmllite.dll    # cartdump: the DAT's XML (Windows XP SP3 and later)
    shlwapi.dll    # cartdump: the stream XmlLite reads from
    shell32.dll    # the wide command line; cartdump: where Documents is, for the double-click
    ole32.dll      # cartdump: frees the Documents path the shell hands out
)

if(NOT OBJDUMP OR NOT PROGRAM)
    message(FATAL_ERROR "usage: cmake -DOBJDUMP=<objdump> -DPROGRAM=<file.exe> -P ${CMAKE_SCRIPT_MODE_FILE}")
endif()

execute_process(COMMAND "${OBJDUMP}" -p "${PROGRAM}"
    OUTPUT_VARIABLE headers RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} could not read ${PROGRAM}: ${errors}")
endif()

string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${headers}")
if(NOT lines)
    message(FATAL_ERROR "${PROGRAM} shows no imported DLL at all; is it a Windows program?")
endif()

set(foreign "")
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" key)
    if(NOT key IN_LIST allowed_dlls)
        list(APPEND foreign "${dll}")
    endif()
    message(STATUS "imports ${dll}")
endforeach()

if(foreign)
    list(JOIN foreign ", " foreign)
    message(FATAL_ERROR "${PROGRAM} imports DLLs that Windows does not carry: ${foreign}")
endif()
