// The flash procedure: 30 blocks rewritten from the compiled-in image, each judged by the
// checksum the device computes.
#include "cartflash/update_tool.h"
#include "common/print_out.h"
#include "device/device_link.h"
#include "platform/platform.h"

namespace cartflash {

namespace {

constexpr std::uint32_t block_address(std::uint32_t block) {
    return kFlashBase + kFlashBlockSize * block;
}

// XORs every image byte k with serial[k mod 8]; applying it twice restores the image.
void apply_serial_mask(std::span<std::uint8_t, kFirmwareSize> image,
                       const std::array<std::uint8_t, kSerialLength>& serial) {
    for (std::uint32_t k = 0; k < kFirmwareSize; ++k) {
        image[k] ^= serial[k % kSerialLength];
    }
}

// A checksum read that failed never matches, whatever the table holds.
bool matches(const std::optional<std::uint16_t>& checksum, std::uint16_t expected) {
    return checksum.has_value() && *checksum == expected;
}

// Rewrites the block when it differs from the image. Result: false when it still differs.
bool update_block(std::uint32_t block, const std::uint8_t* data, std::uint16_t expected) {
    const std::uint32_t address = block_address(block);
    std::optional<std::uint16_t> checksum = read_block_checksum(address);
    if (matches(checksum, expected)) {
        print_notice("Update block %d success\r", static_cast<int>(block));
        return true;
    }
    print_out("Update block %d (%.4x)\r", static_cast<int>(block), checksum.value_or(0));
    erase_block(address);
    platform().sleep_ms(kEraseSettleMs);
    write_block(address, data, kFlashBlockSize);
    checksum = read_block_checksum(address);
    if (matches(checksum, expected)) {
        print_notice(": success");
        return true;
    }
    print_error("\nUpdate block %d failure\n", static_cast<int>(block));
    return false;
}

}  // namespace

void flash_firmware(std::span<std::uint8_t, kFirmwareSize> image,
                    std::span<const std::uint16_t, kFlashBlockCount> checksums) {
    print_notice("Start update firmware.\n");
    if (begin_update() == 0) {
        print_error("update init error.\n");
        return;
    }
    std::array<std::uint8_t, kSerialLength> serial{};
    if (!read_serial(serial.data(), kSerialLength)) {
        print_error("read serial number error.\n");
        return;
    }
    print_out("SN:%.2X%.2X%.2X%.2X\n", serial[0], serial[1], serial[2], serial[3]);

    // The device takes the image masked with its own serial.
    apply_serial_mask(image, serial);
    bool failed = false;

    // Block 0 goes first, so that an interrupted update leaves no half-valid application.
    print_out("Erase block 0 (%.4X).\n", block_checksum(kFlashBase));
    erase_block(kFlashBase);
    print_out("Erase block 0 finished %.4X\n", block_checksum(kFlashBase));

    // From the last block down, so that block 0, erased above, is written last: the device
    // holds a valid application only once every other block is in place.
    for (std::uint32_t block = kFlashBlockCount; block-- > 0;) {
        if (!update_block(block, image.data() + block * kFlashBlockSize, checksums[block])) {
            failed = true;
        }
    }
    apply_serial_mask(image, serial);

    if (failed) {
        erase_block(kFlashBase);  // keeps the bootloader in charge until a run succeeds
        print_error("\nUpdate firmware failure.try again\n");
        return;
    }
    print_notice("\nUpdate firmware success.\n");
    // The flash is verified, but the device starts it only once the flag is clear and it has
    // rebooted: say so when a command for that was not sent (a rerun finishes the job).
    if (set_boot_flag(0) == 0) {
        print_error("set bootloader error.\n");
    }
    if (reboot_device() == 0) {
        print_error("set reboot error.\n");
    }
}

void flash_update() {
    flash_firmware(FirmwareImage, BlockChecksumTable);
}

}  // namespace cartflash
