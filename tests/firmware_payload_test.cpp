// The embedded payload: the development payload's checksum table agrees with the image under
// the emulated device's checksum rule, so the emulated device accepts an update from it.
#include <gtest/gtest.h>

#include <algorithm>

#include "cartflash/update_tool.h"
#include "emulator/emulated_platform.h"

namespace cartflash {
namespace {

TEST(FirmwarePayload, DevelopmentChecksumsAgreeWithTheImage) {
    if (!FirmwareIsDevelopmentPayload) {
        GTEST_SKIP() << "a real payload is embedded; its checksums are the device's affair";
    }
    for (std::uint32_t block = 0; block < kFlashBlockCount; ++block) {
        EXPECT_EQ(
            emulator::device_crc16(FirmwareImage.data() + block * kFlashBlockSize, kFlashBlockSize),
            BlockChecksumTable[block])
            << "block " << block;
    }
}

TEST(FirmwarePayload, DevelopmentImageIsAValidApplication) {
    if (!FirmwareIsDevelopmentPayload) {
        GTEST_SKIP() << "a real payload is embedded";
    }
    // A device comes back from its reboot into the application only when block 0 is not
    // erased.
    EXPECT_TRUE(std::any_of(FirmwareImage.begin(), FirmwareImage.begin() + kFlashBlockSize,
                            [](std::uint8_t byte) { return byte != 0xFF; }));
}

}  // namespace
}  // namespace cartflash
