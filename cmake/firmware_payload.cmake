# Embeds the firmware payload into the tool as C++ source, at configure time, so that a cross
# build needs no program built for the target.
#
#   CARTFLASH_FIRMWARE_IMAGE      raw image of exactly 30720 bytes (30 blocks of 1024)
#   CARTFLASH_FIRMWARE_CHECKSUMS  30 hexadecimal 16-bit values, one per line, in block order
#
# Without them the development payload in firmware/ is embedded; it only suits the emulated
# device.

set(CARTFLASH_FIRMWARE_IMAGE "" CACHE FILEPATH "Firmware image to embed (30720 bytes)")
set(CARTFLASH_FIRMWARE_CHECKSUMS "" CACHE FILEPATH "Block checksum table to embed (30 lines)")

set(_block_count 30)
set(_image_size 30720)

function(cartflash_embed_firmware out_file)
    if(CARTFLASH_FIRMWARE_IMAGE STREQUAL "" AND CARTFLASH_FIRMWARE_CHECKSUMS STREQUAL "")
        set(image "${PROJECT_SOURCE_DIR}/firmware/dev_image.bin")
        set(checksums "${PROJECT_SOURCE_DIR}/firmware/dev_checksums.txt")
        set(development true)
        message(WARNING
            "No firmware payload given: embedding the development payload from firmware/. "
            "This build is for the emulated device only; set CARTFLASH_FIRMWARE_IMAGE and "
            "CARTFLASH_FIRMWARE_CHECKSUMS to build for real devices.")
    elseif(CARTFLASH_FIRMWARE_IMAGE STREQUAL "" OR CARTFLASH_FIRMWARE_CHECKSUMS STREQUAL "")
        message(FATAL_ERROR
            "CARTFLASH_FIRMWARE_IMAGE and CARTFLASH_FIRMWARE_CHECKSUMS go together: give both.")
    else()
        set(image "${CARTFLASH_FIRMWARE_IMAGE}")
        set(checksums "${CARTFLASH_FIRMWARE_CHECKSUMS}")
        set(development false)
    endif()

    if(NOT EXISTS "${image}")
        message(FATAL_ERROR "Firmware image not found: ${image}")
    endif()
    if(NOT EXISTS "${checksums}")
        message(FATAL_ERROR "Firmware checksum table not found: ${checksums}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${image}" "${checksums}")

    file(SIZE "${image}" size)
    if(NOT size EQUAL _image_size)
        message(FATAL_ERROR
            "Firmware image ${image} holds ${size} bytes; it must hold exactly ${_image_size} "
            "(${_block_count} blocks of 1024).")
    endif()

    file(READ "${image}" hex HEX)
    string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
    # 16 bytes a line keeps the generated source readable.
    string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
    set(CARTFLASH_IMAGE_BYTES "    ${bytes}")

    file(STRINGS "${checksums}" lines)
    set(values "")
    set(count 0)
    foreach(line IN LISTS lines)
        string(STRIP "${line}" line)
        if(line STREQUAL "")
            continue()
        endif()
        if(NOT line MATCHES "^(0[xX])?[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?$")
            message(FATAL_ERROR
                "Firmware checksum table ${checksums}: '${line}' is not a 16-bit hexadecimal "
                "value.")
        endif()
        string(REGEX REPLACE "^0[xX]" "" line "${line}")
        string(APPEND values "    0x${line},\n")
        math(EXPR count "${count} + 1")
    endforeach()
    if(NOT count EQUAL _block_count)
        message(FATAL_ERROR
            "Firmware checksum table ${checksums} holds ${count} values; it must hold exactly "
            "${_block_count}, one per block.")
    endif()
    set(CARTFLASH_CHECKSUM_VALUES "${values}")
    set(CARTFLASH_DEVELOPMENT_PAYLOAD ${development})
    set(CARTFLASH_PAYLOAD_SOURCE "${image}")

    configure_file("${PROJECT_SOURCE_DIR}/cmake/firmware_payload.cpp.in" "${out_file}" @ONLY)
endfunction()
