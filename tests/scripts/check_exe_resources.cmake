# Reads the resources of a Windows program back from its file and fails unless it carries
# a version resource whose file and product versions (the numbers and the strings) are the
# expected version, and the manifest Windows loads at start (RT_MANIFEST, ID 1), one that runs
# the program as its invoker, names Windows 7 to 11 and leaves the console code page alone.
#
#   cmake -DWINDRES=<windres> -DPROGRAM=<file.exe> -DVERSION=<major.minor.patch>
#         -P check_exe_resources.cmake
#
# windres reads the resource section of the linked file, as Windows finds it, back into
# resource script text.

cmake_minimum_required(VERSION 3.25)

if(NOT WINDRES OR NOT PROGRAM OR NOT VERSION)
    message(FATAL_ERROR "usage: cmake -DWINDRES=<windres> -DPROGRAM=<file.exe> -DVERSION=<x.y.z> -P ${CMAKE_SCRIPT_MODE_FILE}")
endif()
if(NOT EXISTS "${PROGRAM}")
    message(FATAL_ERROR "${PROGRAM} does not exist")
endif()

# The supportedOS IDs of Windows 7, 8, 8.1 and 10/11.
set(supported_os_ids
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}")

execute_process(COMMAND "${WINDRES}" --input "${PROGRAM}" --input-format coff
        --output-format rc
    OUTPUT_VARIABLE script ERROR_VARIABLE windres_error RESULT_VARIABLE windres_status)
if(windres_error MATCHES "no resource section")
    message(FATAL_ERROR "${PROGRAM} carries no resources at all")
elseif(NOT windres_status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM}: windres could not read its resources: ${windres_error}")
endif()

set(failures "")

# ---- Version resource ---------------------------------------------------------------------

if(NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)(\\.([0-9]+))?(\\.([0-9]+))?$")
    message(FATAL_ERROR "VERSION ${VERSION} is not of the form major.minor[.patch[.tweak]]")
endif()
set(major ${CMAKE_MATCH_1})
set(minor ${CMAKE_MATCH_2})
set(patch 0)
set(tweak 0)
if(NOT "${CMAKE_MATCH_4}" STREQUAL "")
    set(patch ${CMAKE_MATCH_4})
endif()
if(NOT "${CMAKE_MATCH_6}" STREQUAL "")
    set(tweak ${CMAKE_MATCH_6})
endif()

if(NOT script MATCHES "\n[^\n]* VERSIONINFO\n")
    message(FATAL_ERROR "${PROGRAM} carries no version resource")
endif()
foreach(name file product)
    string(TOUPPER "${name}VERSION" field)
    if(NOT script MATCHES "\n ${field} ([0-9]+), ([0-9]+), ([0-9]+), ([0-9]+)\n")
        list(APPEND failures "the version resource has no ${name} version number")
        continue()
    endif()
    set(found "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${CMAKE_MATCH_4}")
    message(STATUS "${name} version number ${found}")
    if(NOT found STREQUAL "${major}.${minor}.${patch}.${tweak}")
        list(APPEND failures
            "the ${name} version number is ${found}, not ${major}.${minor}.${patch}.${tweak}")
    endif()
endforeach()

foreach(pair "FileVersion=${VERSION}" "ProductVersion=${VERSION}" "ProductName=cartflash"
        "OriginalFilename=cartflash.exe")
    string(REGEX MATCH "^([^=]+)=(.*)$" unused "${pair}")
    set(key "${CMAKE_MATCH_1}")
    set(expected "${CMAKE_MATCH_2}")
    if(NOT script MATCHES "\n *VALUE \"${key}\", \"([^\"\n]*)\"\n")
        list(APPEND failures "the version resource has no ${key} string")
        continue()
    endif()
    set(value "${CMAKE_MATCH_1}")
    message(STATUS "${key} \"${value}\"")
    if(NOT value STREQUAL expected)
        list(APPEND failures "${key} is \"${value}\", not \"${expected}\"")
    endif()
endforeach()

# ---- Manifest -------------------------------------------------------------------------------

# "1 24": ID 1 of type RT_MANIFEST, the one CreateProcess reads; its text as quoted lines,
# with "" for a quote and \n for a line feed.
if(NOT script MATCHES "\n1 24 [^\n]*\nBEGIN\n(([^\n]*\n)*)END")
    message(FATAL_ERROR "${PROGRAM} carries no manifest resource with ID 1")
endif()
set(manifest "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\"\n *\"" "" manifest "${manifest}")
string(REGEX REPLACE "^ *\"(.*)\"\n$" "\\1" manifest "${manifest}")
string(REPLACE "\"\"" "\"" manifest "${manifest}")
string(REPLACE "\\n" "\n" manifest "${manifest}")
if(NOT manifest MATCHES "<requestedExecutionLevel[^>]*level=\"asInvoker\"")
    list(APPEND failures "the manifest does not request level=\"asInvoker\"")
endif()
if(NOT manifest MATCHES "<requestedExecutionLevel[^>]*uiAccess=\"false\"")
    list(APPEND failures "the manifest does not say uiAccess=\"false\"")
endif()
foreach(id IN LISTS supported_os_ids)
    string(FIND "${manifest}" "<supportedOS Id=\"${id}\"/>" where)
    if(where EQUAL -1)
        list(APPEND failures "the manifest does not name the supported OS ${id}")
    endif()
endforeach()
# The element, under any namespace prefix (a comment may mention it).
if(manifest MATCHES "<([A-Za-z0-9_]+:)?activeCodePage")
    list(APPEND failures "the manifest sets an activeCodePage")
endif()

if(failures)
    list(JOIN failures "\n  " failures)
    message(FATAL_ERROR "${PROGRAM}:\n  ${failures}")
endif()
message(STATUS "${PROGRAM}: version ${VERSION} and an asInvoker manifest")
