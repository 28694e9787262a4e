// Reading the same bytes until two reads agree: what `dump --verify` does with every chunk of
// the ROM and the save commands with every piece of a save. A cartridge's contacts flip a bit
// now and then; two reads alike are taken as the bytes, five reads with no two alike are
// counted, and the last of them kept for what it is worth.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace cartflash::cartdump {

// A chunk is read this often at most, until two of the reads agree.
inline constexpr int kMostReadsPerChunk = 5;

// How the reads of a save or a ROM agreed.
struct ReadCount {
    std::uint32_t chunks = 0;        // read twice
    std::uint32_t read_again = 0;    // needed a third read or more, then agreed
    std::uint32_t never_agreed = 0;  // five reads, no two alike: the last one is kept
};

// One read of the bytes in question into `buffer` (one read command and one dump-file read).
// False: the read failed.
using OnceRead = std::function<bool(std::span<std::uint8_t> buffer)>;

// Reads `buffer.size()` bytes with `read` until two reads agree, at most kMostReadsPerChunk
// reads, counted in `count` (one chunk more, and how it ended); when none agree the last read
// stays in `buffer`. `first`, when not empty, holds `buffer.size()` bytes read already: they
// count as the first read. Ctrl+C is looked at before each read. False when a read failed or
// Ctrl+C came before one (host().interrupted() tells which); `buffer` is then undefined.
bool read_until_two_agree(const OnceRead& read, std::span<std::uint8_t> buffer, ReadCount& count,
                          std::span<const std::uint8_t> first = {});

}  // namespace cartflash::cartdump
