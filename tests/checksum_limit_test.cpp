// The known limit of the block checksum: it has 16 bits, so a block that differs from the
// image can carry the image block's checksum. The update skips such a block and "verifies" it,
// and reports success over a flash that is not the image. This test shows the limit with a
// crafted block and expects the skip; it documents, it does not wish.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cartflash/update_tool.h"
#include "device/device_link.h"
#include "emulator/emulated_platform.h"

namespace cartflash {
namespace {

constexpr std::uint16_t kPolynomial = 0x1021;  // CRC-16/XMODEM, the device's block checksum
constexpr std::uint32_t kTopBit = 0x8000;
constexpr std::uint32_t kSolvedBytes = 2;    // the block's last two bytes are solved for
constexpr std::uint32_t kAlteredByte = 100;  // any byte before them
constexpr std::uint8_t kAlteration = 0x5A;
constexpr std::uint32_t kWordValues = 0x10000;

// The CRC register after `data`, going on from `crc`.
std::uint16_t crc_from(std::uint16_t crc, const std::uint8_t* data, std::size_t length) {
    std::uint32_t reg = crc;
    for (std::size_t i = 0; i < length; ++i) {
        reg ^= static_cast<std::uint32_t>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & kTopBit) != 0 ? (reg << 1) ^ kPolynomial : reg << 1;
            reg &= 0xFFFF;
        }
    }
    return static_cast<std::uint16_t>(reg);
}

// A block that differs from `original` in one byte and its last two, with the same checksum.
std::optional<std::vector<std::uint8_t>> colliding_block(
    const std::vector<std::uint8_t>& original) {
    std::vector<std::uint8_t> block = original;
    block[kAlteredByte] ^= kAlteration;
    const std::uint16_t target = crc_from(0, original.data(), original.size());
    const std::size_t head = block.size() - kSolvedBytes;
    const std::uint16_t reg = crc_from(0, block.data(), head);
    for (std::uint32_t word = 0; word < kWordValues; ++word) {
        const std::array<std::uint8_t, kSolvedBytes> tail{static_cast<std::uint8_t>(word >> 8),
                                                          static_cast<std::uint8_t>(word)};
        if (crc_from(reg, tail.data(), tail.size()) == target) {
            std::copy(tail.begin(), tail.end(), block.begin() + static_cast<std::ptrdiff_t>(head));
            return block;
        }
    }
    return std::nullopt;
}

TEST(ChecksumLimitTest, AnOldBlockWithTheImageChecksumIsSkippedAndTheUpdateSucceeds) {
    if (!FirmwareIsDevelopmentPayload) {
        GTEST_SKIP() << "the emulated device takes only the development payload";
    }
    constexpr std::uint32_t kBlock = 12;
    const auto from = FirmwareImageAsBuilt.begin() + kBlock * kFlashBlockSize;
    const std::vector<std::uint8_t> image_block(from, from + kFlashBlockSize);
    const auto crafted = colliding_block(image_block);
    ASSERT_TRUE(crafted.has_value());
    ASSERT_NE(*crafted, image_block);
    ASSERT_EQ(emulator::device_crc16(crafted->data(), crafted->size()), BlockChecksumTable[kBlock]);

    // A bootloader over the image, but for the crafted block.
    std::vector<std::uint8_t> flash(FirmwareImageAsBuilt.begin(), FirmwareImageAsBuilt.end());
    std::copy(crafted->begin(), crafted->end(), flash.begin() + kBlock * kFlashBlockSize);
    emulator::Options options;
    options.mode = emulator::Mode::bootloader;
    options.state.flash = flash;
    emulator::EmulatedPlatform device{options};
    reset_process_records();
    int status = 0;
    {
        const ScopedPlatform chosen(device);
        status = run_update();
    }
    EXPECT_EQ(status, 0);

    const std::string text = device.console_text();
    EXPECT_NE(text.find("Update block 12 success\r"), std::string::npos);
    EXPECT_NE(text.find("\nUpdate firmware success.\n"), std::string::npos);
    EXPECT_EQ(device.block_writes(kBlock), 0u);  // skipped
    const std::vector<std::uint8_t> now(device.flash().begin() + kBlock * kFlashBlockSize,
                                        device.flash().begin() + (kBlock + 1) * kFlashBlockSize);
    EXPECT_EQ(now, *crafted);  // and still not the image
    reset_process_records();
}

}  // namespace
}  // namespace cartflash
