# What `cmake --install` puts where.
#
#   component runtime      (Linux) bin/cartflash, bin/cartdump, bin/cartemu when it is built, their manual
#                          pages in share/man/man1 (gzipped), README.md and CHANGELOG.md in
#                          share/doc/cartflash
#   component licence      (Linux) LICENSE in share/doc/cartflash
#   component development  the access layer as static libraries, their public headers in
#                          include/cartflash and the CMake package `cartflash` (targets
#                          cartflash::cartridge, ::device, ::trace, ::platform, ::common,
#                          ::packet); the update tool and its payload are not part of it
#
# Included from the root CMakeLists.txt after every target is defined.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# ---- The tool, its manual pages and its documents (Linux) ---------------------------------

if(NOT WIN32)
    install(TARGETS cartflash cartdump RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT runtime)
    set(_cartflash_programs cartflash cartdump)
    if(TARGET cartemu)
        install(TARGETS cartemu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
        list(APPEND _cartflash_programs cartemu)
    endif()

    # Each page carries the project's version; it is installed gzipped with -9n (no name, no
    # time stamp), the way Debian wants manual pages and so that two builds give equal files.
    find_program(CARTFLASH_GZIP gzip REQUIRED)
    set(_cartflash_pages)
    foreach(_program IN LISTS _cartflash_programs)
        set(_page ${PROJECT_SOURCE_DIR}/doc/${_program}.1)
        if(NOT EXISTS ${_page})
            continue()
        endif()
        set(_built ${PROJECT_BINARY_DIR}/doc/${_program}.1)
        configure_file(${_page} ${_built} @ONLY)
        add_custom_command(OUTPUT ${_built}.gz
            COMMAND ${CARTFLASH_GZIP} -9 -n -f -k ${_built}
            DEPENDS ${_built}
            COMMENT "Compressing the manual page of ${_program}"
            VERBATIM)
        list(APPEND _cartflash_pages ${_built}.gz)
    endforeach()
    add_custom_target(cartflash_manual_pages ALL DEPENDS ${_cartflash_pages})
    install(FILES ${_cartflash_pages}
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

    install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
    # A component of its own: the Debian package carries the licence in its copyright file.
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT licence)
endif()

# ---- The access layer as a CMake package ---------------------------------------------------

# Installed names: cartflash::<name> for cartflash_<name>.
set(_cartflash_library_names platform common packet device trace cartridge)
set(_cartflash_library_targets)
foreach(_name IN LISTS _cartflash_library_names)
    set_target_properties(cartflash_${_name} PROPERTIES EXPORT_NAME ${_name})
    list(APPEND _cartflash_library_targets cartflash_${_name})
endforeach()

# The headers keep their folders, so that "device/device_link.h" and "platform/platform.h"
# resolve against include/cartflash as they do against src/ in the build.
install(TARGETS ${_cartflash_library_targets} EXPORT cartflashTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cartflash)
install(DIRECTORY src/common src/device src/cartridge src/trace
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cartflash COMPONENT development
    FILES_MATCHING PATTERN "*.h")
# Of the platform folder only the interface: the OS files' own headers are internal.
install(FILES src/platform/platform.h src/platform/device_lock.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cartflash/platform COMPONENT development)

set(_cartflash_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/cartflash)
install(EXPORT cartflashTargets NAMESPACE cartflash::
    DESTINATION ${_cartflash_package_dir} COMPONENT development)
configure_package_config_file(cmake/cartflashConfig.cmake.in
    ${PROJECT_BINARY_DIR}/cartflashConfig.cmake
    INSTALL_DESTINATION ${_cartflash_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cartflashConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cartflashConfig.cmake
    ${PROJECT_BINARY_DIR}/cartflashConfigVersion.cmake
    DESTINATION ${_cartflash_package_dir} COMPONENT development)
