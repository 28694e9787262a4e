# The Windows build of the shipped program: a version resource and an application manifest for
# cartflash.exe (the flags that make two builds byte-identical: cmake/build_flags.cmake).
# Included from the root CMakeLists.txt for WIN32 only.

# The release zip's name without .zip (cmake/package_windows.cmake, the tests of the zip).
set(CARTFLASH_WINDOWS_ZIP_NAME cartflash-${CARTFLASH_RELEASE_VERSION}-win64)

# cartflash_windows_resources(<target>): links the version resource and the manifest into the
# target, with the version of the generated cartflash_version.h.
function(cartflash_windows_resources target)
    set(CARTFLASH_MANIFEST_FILE "${PROJECT_SOURCE_DIR}/src/cartflash/cartflash.manifest")
    set(rc_file "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc")
    configure_file("${PROJECT_SOURCE_DIR}/src/cartflash/cartflash.rc.in" "${rc_file}" @ONLY)
    target_sources(${target} PRIVATE "${rc_file}")
    target_include_directories(${target} PRIVATE "${CARTFLASH_GENERATED_DIR}")
    # windres does not see the manifest or the version header as inputs of the .rc file.
    set_property(SOURCE "${rc_file}" APPEND PROPERTY OBJECT_DEPENDS "${CARTFLASH_MANIFEST_FILE}"
        "${CARTFLASH_GENERATED_DIR}/cartflash_version.h")
endfunction()
