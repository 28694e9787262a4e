// The flash procedure as a device should see it, derived once from the flash it starts with,
// for every test that checks a transcript of it: the console lines (update tests), the console
// text (end-to-end tests) and the command words (power-cut sweeps).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "cartflash/update_tool.h"
#include "emulator/device_model.h"

namespace cartflash::testing {

// One turn of the block loop.
struct ExpectedBlock {
    std::uint32_t block;
    std::uint16_t before;  // the block's checksum as the loop reads it first
    bool rewritten;        // it differs from the image's block: erased, written, read again
    bool fails;            // rewritten, but its write never takes
};

struct ExpectedFlash {
    std::uint16_t block0_before;        // block 0's checksum before it is erased
    std::uint16_t block0_erased;        // and after
    std::vector<ExpectedBlock> blocks;  // in the loop's order: the last block first
    bool failed;                        // some block failed: the update fails
};

// The procedure for a device whose flash holds `flash`, with `bad` the block whose writes
// never take.
inline ExpectedFlash expected_flash(std::vector<std::uint8_t> flash,
                                    std::optional<std::uint32_t> bad = std::nullopt) {
    const auto checksum = [&](std::uint32_t block) {
        return emulator::device_crc16(flash.data() + block * kFlashBlockSize, kFlashBlockSize);
    };
    ExpectedFlash expected{};
    expected.block0_before = checksum(0);
    std::fill_n(flash.begin(), kFlashBlockSize, emulator::kErased);
    expected.block0_erased = checksum(0);
    for (std::uint32_t block = kFlashBlockCount; block-- > 0;) {
        const std::uint16_t before = checksum(block);
        const bool rewritten = before != BlockChecksumTable[block];
        const bool fails = rewritten && bad == block;
        expected.blocks.push_back({block, before, rewritten, fails});
        expected.failed = expected.failed || fails;
    }
    return expected;
}

}  // namespace cartflash::testing
