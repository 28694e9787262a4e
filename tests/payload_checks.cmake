# Configure-time checks of the firmware payload inputs: each case configures the project in a
# scratch folder with the given inputs and looks for the message the configure step must give.
if(CMAKE_CROSSCOMPILING)
    return()
endif()

set(_scratch ${CMAKE_CURRENT_BINARY_DIR}/payload-inputs)
file(MAKE_DIRECTORY ${_scratch})
set(_good_image ${PROJECT_SOURCE_DIR}/firmware/dev_image.bin)
set(_good_sums ${PROJECT_SOURCE_DIR}/firmware/dev_checksums.txt)

file(STRINGS ${_good_sums} _lines)
list(SUBLIST _lines 0 29 _short)
list(JOIN _short "\n" _short)
file(WRITE ${_scratch}/29-values.txt "${_short}\n")
file(WRITE ${_scratch}/bad-value.txt "${_short}\n12345\n")
file(WRITE ${_scratch}/short-image.bin "not an image")

# payload_case(<name> <regex> <cmake -D arguments...>)
# CMake wraps long messages, so any space of the expected text may stand for a line break.
function(payload_case name regex)
    string(REPLACE " " "[ \n]+" regex "${regex}")
    add_test(NAME payload_configure.${name}
        COMMAND ${CMAKE_COMMAND} --fresh -S ${PROJECT_SOURCE_DIR}
            -B ${CMAKE_CURRENT_BINARY_DIR}/payload-check-${name} -G ${CMAKE_GENERATOR}
            -DBUILD_TESTING=OFF ${ARGN})
    set_tests_properties(payload_configure.${name} PROPERTIES
        PASS_REGULAR_EXPRESSION "${regex}" TIMEOUT 120)
endfunction()

payload_case(image_size "holds 12 bytes; it must hold exactly 30720"
    -DCARTFLASH_FIRMWARE_IMAGE=${_scratch}/short-image.bin
    -DCARTFLASH_FIRMWARE_CHECKSUMS=${_good_sums})
payload_case(checksum_count "holds 29 values; it must hold exactly 30"
    -DCARTFLASH_FIRMWARE_IMAGE=${_good_image}
    -DCARTFLASH_FIRMWARE_CHECKSUMS=${_scratch}/29-values.txt)
payload_case(checksum_value "'12345' is not a 16-bit hexadecimal value"
    -DCARTFLASH_FIRMWARE_IMAGE=${_good_image}
    -DCARTFLASH_FIRMWARE_CHECKSUMS=${_scratch}/bad-value.txt)
payload_case(inputs_together "go together"
    -DCARTFLASH_FIRMWARE_IMAGE=${_good_image})
payload_case(real_payload "Build files have been written"
    -DCARTFLASH_FIRMWARE_IMAGE=${_good_image}
    -DCARTFLASH_FIRMWARE_CHECKSUMS=${_good_sums})
set_tests_properties(payload_configure.real_payload PROPERTIES
    FAIL_REGULAR_EXPRESSION "development payload")
