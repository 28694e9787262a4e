// Made-up N64 ROMs for tests: a correct header, random boot code that a CIC recognises (its
// CRC32 forced to that CIC's value by solving for four of its bytes), random program bytes,
// and CRC1/CRC2 computed for that CIC. Deterministic from the seed; no real game data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rom/n64_rom.h"

namespace cartflash::makerom {

inline constexpr std::uint32_t kDefaultBootAddress = 0x80000400;
inline constexpr std::uint32_t kDefaultClockRate = 0x0000000F;
inline constexpr std::uint32_t kLibultraVersion = 0x0000144C;  // "2.0L"
inline constexpr const char* kDefaultGameCode = "NZZE";
// Where the four solved bytes go: the last word of the boot code, outside the words the 6105
// boot code reads from itself.
inline constexpr std::uint32_t kForcedWordOffset = rom::kN64BootCodeEnd - 4;

struct RomOptions {
    std::uint32_t size = 0;  // a multiple of 4, at least rom::kN64CheckedLength
    // Cic::unknown: boot code of no known CIC, and CRC1/CRC2 left zero.
    rom::Cic cic = rom::Cic::cic6102;
    std::string title;                         // up to 20 characters of printable ASCII
    std::string game_code = kDefaultGameCode;  // 4 characters
    std::uint8_t version = 0;
    std::uint64_t seed = 1;
};

// The four bytes that, appended to data whose CRC32 is `crc_before`, make the CRC32 `target`.
// CRC32 is linear in its input, and four bytes shift one whole register's worth: undo 32
// steps of the register from the target, and the bytes are the difference from where the
// register stood.
std::array<std::uint8_t, 4> crc32_forcing_bytes(std::uint32_t crc_before, std::uint32_t target);

// The ROM in bus order (.z64); nullopt and `error` set on bad options.
std::optional<std::vector<std::uint8_t>> make_rom(const RomOptions& options, std::string& error);

// A Logiqx DAT with one game of one rom: `rom_name` with the ROM's size and four hashes, and
// `status` ("verified", ...; empty for none). nullopt when the digests could not be made.
std::optional<std::string> dat_for(std::span<const std::uint8_t> rom, const std::string& game_name,
                                   const std::string& rom_name, const std::string& status);

}  // namespace cartflash::makerom
