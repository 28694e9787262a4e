# Checks that only the Windows build has, run on the build host.

# The shipped programs must run on a clean Windows: no DLL beyond the system's own.
foreach(program cartflash cartflash-demo)
    add_test(NAME system_imports.${program}
        COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DPROGRAM=$<TARGET_FILE:${program}>
            -P ${PROJECT_SOURCE_DIR}/cmake/check_system_imports.cmake)
endforeach()

# The real program on this Windows: without a device it says so, prompts, meets the end of
# its input and exits with 0.
add_test(NAME cartflash_exe.without_a_device
    COMMAND ${CMAKE_COMMAND} "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
        -DPROGRAM=$<TARGET_FILE:cartflash>
        "-DEXPECTED=Device  not support\\npress any key to exit.\\n"
        -P ${PROJECT_SOURCE_DIR}/cmake/expect_program_output.cmake)

# Under CTest standard output is a pipe, so the console colour case skips. Run it once more on
# a pseudo-terminal (util-linux `script`), where Wine gives the program a console, and let a
# missing console fail it instead.
find_program(CARTFLASH_SCRIPT script)
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR AND CARTFLASH_SCRIPT)
    set(colour_case NativeTest.OnAConsoleEveryMessageHasItsColourAndTheOldOneComesBack)
    add_test(NAME ${colour_case}.on_terminal
        COMMAND ${CARTFLASH_SCRIPT} --quiet --return
            --command "'${CMAKE_CROSSCOMPILING_EMULATOR}' '$<TARGET_FILE:platform_win32_tests>' --gtest_filter=${colour_case}"
            /dev/null)
    set_tests_properties(${colour_case}.on_terminal PROPERTIES
        ENVIRONMENT CARTFLASH_TEST_CONSOLE=1 TIMEOUT 60)
endif()
