# Checks that only the Windows build has, run on the build host.

# The shipped programs must run on a clean Windows: no DLL beyond the system's own.
foreach(program cartflash cartdump cartflash-demo)
    add_test(NAME system_imports.${program}
        COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DPROGRAM=$<TARGET_FILE:${program}>
            -P ${CARTFLASH_TEST_SCRIPTS}/check_system_imports.cmake)
endforeach()

# Windows shows the version in the file's properties and starts the program as its invoker;
# read both back from the built file. The demo gets no resources, so the check must refuse it.
add_test(NAME exe_resources.cartflash
    COMMAND ${CMAKE_COMMAND} -DWINDRES=${CMAKE_RC_COMPILER} -DPROGRAM=$<TARGET_FILE:cartflash>
        -DVERSION=${PROJECT_VERSION}
        -P ${CARTFLASH_TEST_SCRIPTS}/check_exe_resources.cmake)
add_test(NAME exe_resources.refuses_a_program_without_them
    COMMAND ${CMAKE_COMMAND} -DWINDRES=${CMAKE_RC_COMPILER} -DPROGRAM=$<TARGET_FILE:cartflash-demo>
        -DVERSION=${PROJECT_VERSION}
        -P ${CARTFLASH_TEST_SCRIPTS}/check_exe_resources.cmake)
set_tests_properties(exe_resources.refuses_a_program_without_them PROPERTIES
    PASS_REGULAR_EXPRESSION "carries[ \n]+no[ \n]+resources[ \n]+at[ \n]+all")

# The real program on this Windows: without a device it says so, prompts, meets the end of
# its input and exits with 0.
set(output_without_a_device "Device  not support\\npress any key to exit.\\n")
add_test(NAME cartflash_exe.without_a_device
    COMMAND ${CMAKE_COMMAND} "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
        -DPROGRAM=$<TARGET_FILE:cartflash>
        "-DEXPECTED=${output_without_a_device}"
        -P ${CARTFLASH_TEST_SCRIPTS}/expect_program_output.cmake)

# The zip a user downloads, made by cpack from this tree and unpacked once for the cases
# below: its files, and the packaged (stripped) program with its resources, run as above.
set(windows_zip_dir ${CMAKE_CURRENT_BINARY_DIR}/windows_zip)
set(packaged_exe ${windows_zip_dir}/unpacked/cartflash.exe)
add_test(NAME windows_zip.make_and_unpack
    COMMAND ${CMAKE_COMMAND} -DCPACK=${CMAKE_CPACK_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
        -DPACKAGE=${CARTFLASH_WINDOWS_ZIP_NAME}.zip -DOUT=${windows_zip_dir}
        -P ${CARTFLASH_TEST_SCRIPTS}/unpack_windows_zip.cmake)
set_tests_properties(windows_zip.make_and_unpack PROPERTIES FIXTURES_SETUP windows_zip)
add_test(NAME windows_zip.files
    COMMAND ${CMAKE_COMMAND} -DDIR=${windows_zip_dir}/unpacked
        -DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE
        -P ${CARTFLASH_TEST_SCRIPTS}/check_windows_zip.cmake)
add_test(NAME windows_zip.exe_resources
    COMMAND ${CMAKE_COMMAND} -DWINDRES=${CMAKE_RC_COMPILER} -DPROGRAM=${packaged_exe}
        -DVERSION=${PROJECT_VERSION}
        -P ${CARTFLASH_TEST_SCRIPTS}/check_exe_resources.cmake)
add_test(NAME windows_zip.exe_without_a_device
    COMMAND ${CMAKE_COMMAND} "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
        -DPROGRAM=${packaged_exe} "-DEXPECTED=${output_without_a_device}"
        -P ${CARTFLASH_TEST_SCRIPTS}/expect_program_output.cmake)
# cartdump.exe from the zip answers --help and, without a reader, says so and exits with 1.
add_test(NAME windows_zip.cartdump_help
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${windows_zip_dir}/unpacked/cartdump.exe dump --help)
set_tests_properties(windows_zip.cartdump_help PROPERTIES
    PASS_REGULAR_EXPRESSION "--byte-order")
add_test(NAME windows_zip.cartdump_without_a_reader
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${windows_zip_dir}/unpacked/cartdump.exe info)
set_tests_properties(windows_zip.cartdump_without_a_reader PROPERTIES WILL_FAIL TRUE)
set_tests_properties(windows_zip.files windows_zip.exe_resources
    windows_zip.exe_without_a_device windows_zip.cartdump_help windows_zip.cartdump_without_a_reader
    PROPERTIES FIXTURES_REQUIRED windows_zip)
# The tests' builds carry the development payload, which looks for a device only when the
# environment allows it (Wine hands the variable on to the program).
set_tests_properties(cartflash_exe.without_a_device windows_zip.exe_without_a_device PROPERTIES
    ENVIRONMENT CARTFLASH_DEVELOPMENT_PAYLOAD=1)
# cartflash.exe and cartdump.exe hold the machine's device lock (a named mutex of the one
# wineserver) while they run: two runs at once would refuse each other, should the suite run in
# parallel.
set_tests_properties(cartflash_exe.without_a_device windows_zip.exe_without_a_device
    windows_zip.cartdump_without_a_reader PROPERTIES RESOURCE_LOCK cartflash_device_lock)

# Under CTest standard output is a pipe, so the console cases (colours, UTF-8) skip. Run them
# once more on a pseudo-terminal (util-linux `script`), where Wine gives the program a console,
# and let a missing console fail them instead.
find_program(CARTFLASH_SCRIPT script)
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR AND CARTFLASH_SCRIPT)
    foreach(console_case NativeTest.OnAConsoleEveryMessageHasItsColourAndTheOldOneComesBack
            NativeTest.OnAConsoleUtf8TextShowsAsItsCharacters)
        add_test(NAME ${console_case}.on_terminal
            COMMAND ${CARTFLASH_SCRIPT} --quiet --return
                --command "'${CMAKE_CROSSCOMPILING_EMULATOR}' '$<TARGET_FILE:platform_win32_tests>' --gtest_filter=${console_case}"
                /dev/null)
        set_tests_properties(${console_case}.on_terminal PROPERTIES
            ENVIRONMENT CARTFLASH_TEST_CONSOLE=1 TIMEOUT 60)
    endforeach()
endif()

# The cases that read keys from a console, and the real program waiting for its key, run in a
# terminal window as a user has it: a tmux session, where Wine gives them a console and nobody
# types but the test (`script` would type an end-of-file character of its own).
find_program(CARTFLASH_TMUX tmux)
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR AND CARTFLASH_TMUX)
    # Each with a folder of its own; short names, for a socket path has little room.
    set(key_cases
        keys NativeTest.OnAConsoleOneKeyPressWithoutEnterIsReadAndTheModeComesBack
        ctrl_c NativeTest.OnAConsoleCtrlCWhileWaitingPutsTheModeBackFirst)
    while(key_cases)
        list(POP_FRONT key_cases folder key_case)
        add_test(NAME ${key_case}.on_terminal
            COMMAND ${CMAKE_COMMAND} -DTMUX=${CARTFLASH_TMUX}
                "-DRUN='${CMAKE_CROSSCOMPILING_EMULATOR}' '$<TARGET_FILE:platform_win32_tests>' --gtest_filter=${key_case}"
                -DWORK=${CMAKE_CURRENT_BINARY_DIR}/console/${folder}
                -P ${CARTFLASH_TEST_SCRIPTS}/run_on_console.cmake)
        set_tests_properties(${key_case}.on_terminal PROPERTIES
            ENVIRONMENT CARTFLASH_TEST_CONSOLE=1 TIMEOUT 90)
    endwhile()

    # Without a device the program prompts, and one key without Enter ends it, unechoed.
    add_test(NAME cartflash_exe.one_key_ends_the_prompt_on_a_console
        COMMAND ${CMAKE_COMMAND} -DTMUX=${CARTFLASH_TMUX}
            "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}" -DPROGRAM=$<TARGET_FILE:cartflash>
            "-DPROMPT=press any key to exit." -DKEY=z
            -DWORK=${CMAKE_CURRENT_BINARY_DIR}/console/one_key
            -P ${CARTFLASH_TEST_SCRIPTS}/expect_key_ends_program.cmake)
    set_tests_properties(cartflash_exe.one_key_ends_the_prompt_on_a_console PROPERTIES
        TIMEOUT 90 ENVIRONMENT CARTFLASH_DEVELOPMENT_PAYLOAD=1 RESOURCE_LOCK cartflash_device_lock)
endif()
