# The Linux release as its users get it (label `package`):
#   package.deb_*       the Debian package made by cpack from this tree and unpacked with
#                       dpkg -x: its files and fields, the packaged program without a device,
#                       and lintian's verdict
#   package.manual_*    the manual pages against the programs they describe
#   package.library_*   the access layer installed with `cmake --install` into a scratch
#                       prefix and used by a project of its own (tests/consumer)
if(WIN32 OR CMAKE_CROSSCOMPILING)
    return()
endif()

# Where cartemu volumes can be mounted, a test that wants no device runs where none of them is
# seen (tests/e2e/isolated_main.cpp); 77 is its skip.
set(_without_volumes)
if(TARGET cartemu)
    set(_without_volumes $<TARGET_FILE:cartflash-isolated>)
endif()

# ---- The Debian package --------------------------------------------------------------------

find_program(CARTFLASH_DPKG_DEB dpkg-deb)
find_program(CARTFLASH_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(CARTFLASH_LINTIAN lintian)
if(CARTFLASH_DPKG_DEB AND CARTFLASH_DPKG_SHLIBDEPS AND CARTFLASH_LINTIAN)
    execute_process(COMMAND dpkg --print-architecture
        OUTPUT_VARIABLE _deb_architecture OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(_deb_name ${PROJECT_NAME}_${PROJECT_VERSION}_${_deb_architecture}.deb)
    set(_deb_dir ${CMAKE_CURRENT_BINARY_DIR}/package_deb)
    set(_deb ${_deb_dir}/${_deb_name})
    set(_deb_programs cartflash cartdump)
    if(TARGET cartemu)
        list(APPEND _deb_programs cartemu)
    endif()

    add_test(NAME package.deb_make_and_unpack
        COMMAND ${CMAKE_COMMAND} -DCPACK=${CMAKE_CPACK_COMMAND} -DDPKG_DEB=${CARTFLASH_DPKG_DEB}
            -DBUILD_DIR=${PROJECT_BINARY_DIR} -DOUT=${_deb_dir} -DPACKAGE=${_deb_name}
            -P ${CARTFLASH_TEST_SCRIPTS}/make_deb.cmake)
    set_tests_properties(package.deb_make_and_unpack PROPERTIES FIXTURES_SETUP cartflash_deb)

    add_test(NAME package.deb_files
        COMMAND ${CMAKE_COMMAND} -DPACKAGE=${_deb} -DROOT=${_deb_dir}/root
            -DDPKG_DEB=${CARTFLASH_DPKG_DEB} -DREADELF=${CMAKE_READELF}
            -DVERSION=${PROJECT_VERSION} "-DPROGRAMS=${_deb_programs}"
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBUILD_DIR=${PROJECT_BINARY_DIR}
            -DNO_BUILD_PATHS=${CARTFLASH_MAP_BUILD_PATHS}
            -P ${CARTFLASH_TEST_SCRIPTS}/check_deb_files.cmake)

    # The packaged program as a user runs it: without a device it says so, prompts, meets the
    # end of its input and exits with 0.
    add_test(NAME package.deb_program_without_a_device
        COMMAND ${_without_volumes} ${CMAKE_COMMAND} -DPROGRAM=${_deb_dir}/root/usr/bin/cartflash
            "-DEXPECTED=Device  not support\\npress any key to exit.\\n"
            -P ${CARTFLASH_TEST_SCRIPTS}/expect_program_output.cmake)

    # The packaged cartdump without a reader: one red line, exit status 1.
    add_test(NAME package.deb_cartdump_without_a_reader
        COMMAND ${_without_volumes} ${_deb_dir}/root/usr/bin/cartdump info)
    set_tests_properties(package.deb_cartdump_without_a_reader PROPERTIES
        PASS_REGULAR_EXPRESSION "cartdump: no cartridge reader found"
        FAIL_REGULAR_EXPRESSION "Size:|Title:")

    # Warnings lintian may give without failing the package, each with its reason. None at
    # present: the package is clean down to lintian's pedantic notes.
    set(_lintian_allowed)
    add_test(NAME package.deb_lintian
        COMMAND ${CMAKE_COMMAND} -DLINTIAN=${CARTFLASH_LINTIAN} -DPACKAGE=${_deb}
            "-DALLOWED=${_lintian_allowed}" -P ${CARTFLASH_TEST_SCRIPTS}/check_lintian.cmake)

    # The tests' builds carry the development payload, which looks for a device only when
    # the environment allows it.
    set_tests_properties(package.deb_program_without_a_device PROPERTIES
        ENVIRONMENT CARTFLASH_DEVELOPMENT_PAYLOAD=1)
    set_tests_properties(package.deb_files package.deb_program_without_a_device
        package.deb_cartdump_without_a_reader package.deb_lintian PROPERTIES
        FIXTURES_REQUIRED cartflash_deb)
    set_tests_properties(package.deb_make_and_unpack package.deb_files
        package.deb_program_without_a_device package.deb_cartdump_without_a_reader
        package.deb_lintian PROPERTIES
        LABELS package TIMEOUT 120 SKIP_RETURN_CODE 77)
else()
    add_test(NAME package.deb
        COMMAND ${CMAKE_COMMAND} -E echo
            "skipped: dpkg-deb, dpkg-shlibdeps (dpkg-dev) and lintian are needed")
    set_tests_properties(package.deb PROPERTIES LABELS package SKIP_REGULAR_EXPRESSION skipped)
endif()

# ---- The manual pages ----------------------------------------------------------------------

# Each page must keep up with its program's --help: cartflash's lists --help and --version;
# cartdump's and cartemu's pages their options.
add_test(NAME package.manual_page_covers_cartflash_options
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:cartflash>
        -DPAGE=${PROJECT_SOURCE_DIR}/doc/cartflash.1
        -P ${CARTFLASH_TEST_SCRIPTS}/check_manual_options.cmake)
set_tests_properties(package.manual_page_covers_cartflash_options PROPERTIES LABELS package)
foreach(_command "" info dump read backup-save restore-save backup)
    set(_name package.manual_page_covers_cartdump_options)
    if(_command)
        set(_name ${_name}.${_command})
    endif()
    add_test(NAME ${_name}
        COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:cartdump> "-DARGS=${_command}"
            -DPAGE=${PROJECT_SOURCE_DIR}/doc/cartdump.1
            -P ${CARTFLASH_TEST_SCRIPTS}/check_manual_options.cmake)
    set_tests_properties(${_name} PROPERTIES LABELS package)
endforeach()
if(TARGET cartemu)
    add_test(NAME package.manual_page_covers_cartemu_options
        COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:cartemu>
            -DPAGE=${PROJECT_SOURCE_DIR}/doc/cartemu.1
            -P ${CARTFLASH_TEST_SCRIPTS}/check_manual_options.cmake)
    set_tests_properties(package.manual_page_covers_cartemu_options PROPERTIES LABELS package)
endif()

# ---- The access layer as a CMake package ---------------------------------------------------

add_test(NAME package.library_consumer_without_a_device
    COMMAND ${_without_volumes} ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
        -DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/package_consumer
        -DGENERATOR=${CMAKE_GENERATOR} -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
        -DBUILD_TYPE=${CMAKE_BUILD_TYPE} "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}"
        "-DLINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
        -P ${CARTFLASH_TEST_SCRIPTS}/check_consumer.cmake)
set_tests_properties(package.library_consumer_without_a_device PROPERTIES
    LABELS package TIMEOUT 180 FIXTURES_SETUP library_consumer SKIP_RETURN_CODE 77)
# The program it leaves behind, for the test against a mounted device (tests/e2e).
set(CARTFLASH_CONSUMER_PROGRAM
    ${CMAKE_CURRENT_BINARY_DIR}/package_consumer/build/cartflash_consumer)

# ---- The release scripts -------------------------------------------------------------------

# What each script says before it builds anything: its usage, a bad argument, and the refusal
# to make artifacts without the real payload. The wrapper prints the exit status, so that one
# pattern checks the message and the status together.
set(_scripts ${PROJECT_SOURCE_DIR}/scripts)
set(_with_status "\"$0\" \"$@\"; echo \"exit $?\"")
#   test name                            pattern (message, then status)  script and arguments
set(_release_cases
    release.help                         "usage: scripts/release.*exit 0"  "release --help"
    release.bad_argument                 "unknown argument '--bogus' \\(try --help\\).*exit 2" "release --bogus"
    release.out_needs_a_directory        "--out needs a directory.*exit 2" "release --out"
    release.refuses_without_the_payload  "no firmware payload: .*--development-payload.*exit 1" "release"
    package_windows.help                 "usage: scripts/package-windows.*exit 0" "package-windows --help"
    package_windows.bad_argument         "unknown argument '--bogus'.*exit 2" "package-windows --bogus"
    package_windows.refuses_without_the_payload "no firmware payload: .*exit 1" "package-windows"
    check_reproducible_exe.help          "usage: scripts/check-reproducible-exe.*exit 0" "check-reproducible-exe --help"
    check_reproducible_exe.bad_argument  "unknown argument '--bogus'.*exit 2" "check-reproducible-exe --bogus"
    check_reproducible_exe.refuses_without_the_payload "no firmware payload: .*exit 1" "check-reproducible-exe")
while(_release_cases)
    list(POP_FRONT _release_cases _name _pattern _command)
    separate_arguments(_command UNIX_COMMAND "${_command}")
    list(POP_FRONT _command _script)
    add_test(NAME release_scripts.${_name}
        COMMAND sh -c "${_with_status}" ${_scripts}/${_script} ${_command})
    set_tests_properties(release_scripts.${_name} PROPERTIES LABELS package TIMEOUT 60
        PASS_REGULAR_EXPRESSION "${_pattern}"
        ENVIRONMENT_MODIFICATION "CARTFLASH_FIRMWARE_IMAGE=unset:;CARTFLASH_FIRMWARE_CHECKSUMS=unset:")
endwhile()
# Half of the real payload is no payload.
add_test(NAME release_scripts.release.payload_inputs_together
    COMMAND sh -c "${_with_status}" ${_scripts}/release)
set_tests_properties(release_scripts.release.payload_inputs_together PROPERTIES LABELS package
    TIMEOUT 60 PASS_REGULAR_EXPRESSION "go together: give both.*exit 2"
    ENVIRONMENT_MODIFICATION
        "CARTFLASH_FIRMWARE_IMAGE=set:${PROJECT_SOURCE_DIR}/firmware/dev_image.bin;CARTFLASH_FIRMWARE_CHECKSUMS=unset:")
