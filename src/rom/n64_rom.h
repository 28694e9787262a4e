// N64 ROM facts and checks: the header, the boot code's CIC, the boot code's CRC1/CRC2 over the
// first MiB after it, the three byte orders of ROM files, and how the size of a cartridge is
// found on the bus. Pure: no platform header, so it is tested and fuzzed alone.
//
// All offsets are offsets into the ROM in bus order (.z64, big-endian words).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cartflash::rom {

// The word the console reads first, at the slowest bus timing, to set the cartridge bus's
// timing for the rest: every retail ROM has this one. Big-endian at 0x00 in a .z64 file; a
// byte-swapped file shows 0x37804012 there.
inline constexpr std::uint32_t kN64Magic = 0x80371240;
inline constexpr std::uint32_t kN64HeaderLength = 0x40;   // header fields 0x00..0x3F
inline constexpr std::uint32_t kN64BootCodeStart = 0x40;  // CIC boot code 0x40..0xFFF
inline constexpr std::uint32_t kN64BootCodeEnd = 0x1000;
inline constexpr std::uint32_t kN64ChecksumStart = 0x1000;  // CRC1/CRC2 cover 1 MiB from here
inline constexpr std::uint32_t kN64ChecksumLength = 0x100000;
inline constexpr std::uint32_t kN64CheckedLength = kN64ChecksumStart + kN64ChecksumLength;

// Header field offsets.
inline constexpr std::uint32_t kN64MagicOffset = 0x00;
inline constexpr std::uint32_t kN64BootAddressOffset = 0x08;
inline constexpr std::uint32_t kN64Crc1Offset = 0x10;
inline constexpr std::uint32_t kN64Crc2Offset = 0x14;
inline constexpr std::uint32_t kN64TitleOffset = 0x20;
inline constexpr std::uint32_t kN64TitleLength = 20;  // 0x20..0x33
inline constexpr std::uint32_t kN64GameCodeOffset = 0x3B;
inline constexpr std::uint32_t kN64GameCodeLength = 4;  // 0x3B..0x3E
inline constexpr std::uint32_t kN64VersionOffset = 0x3F;

// The layout of 0x00..0x1000 and the 1 MiB the checksum covers are the console's: its boot
// ROM loads the 4032 bytes at 0x40 as the cartridge's own boot code, and that code checks the
// first MiB after itself against CRC1/CRC2 before it runs the program.
//
// The lockout chips the boot code is written for. `unknown`: a boot code of none of them (a
// homebrew loader, a bad read); its checksum is never guessed.
enum class Cic { unknown, cic6101, cic6102, cic6103, cic6105, cic6106 };

// "6101", "6102", "6103", "6105", "6106" or "unknown".
const char* cic_name(Cic cic);
// The CIC of a name cic_name gives ("unknown" included); nullopt for any other text.
std::optional<Cic> cic_from_name(std::string_view name);
// The CRC32 of bytes 0x40..0xFFF of that CIC's boot code; nullopt for Cic::unknown.
std::optional<std::uint32_t> cic_boot_code_crc32(Cic cic);

// The fields of bytes 0x00..0x3F.
struct N64Header {
    std::uint32_t magic = 0;
    std::uint32_t boot_address = 0;  // where the boot code jumps to (0x08)
    std::uint32_t crc1 = 0;
    std::uint32_t crc2 = 0;
    // 0x20..0x33 up to the first zero byte, trailing spaces trimmed; a byte that is not
    // printable ASCII shows as '?' (Japanese titles are in Shift JIS).
    std::string title;
    std::string game_code;     // 0x3B..0x3E, 4 characters (e.g. "NXXE"), '?' as in the title
    std::uint8_t version = 0;  // 0x3F
    bool magic_ok() const { return magic == kN64Magic; }
};

// nullopt when there are fewer than 0x40 bytes.
std::optional<N64Header> parse_n64_header(std::span<const std::uint8_t> z64);

// The CIC whose boot code has the CRC32 of bytes 0x40..0xFFF; unknown if shorter or no match.
Cic identify_cic(std::span<const std::uint8_t> z64);

struct N64Checksum {
    std::uint32_t crc1 = 0;
    std::uint32_t crc2 = 0;
    bool operator==(const N64Checksum&) const = default;
};

// CRC1/CRC2 as the boot code of `cic` computes them over 0x1000..0x100FFF. nullopt for
// Cic::unknown or fewer than kN64CheckedLength bytes.
std::optional<N64Checksum> compute_n64_checksum(std::span<const std::uint8_t> z64, Cic cic);

struct N64Check {
    std::optional<N64Header> header;
    Cic cic = Cic::unknown;
    std::optional<N64Checksum> computed;  // nothing when the CIC is unknown or the ROM short
    // When the boot code is no known CIC's and the ROM is long enough: the CICs whose CRC1/CRC2
    // over the ROM equal the header's (the boot code is then damaged or misread; 6101 and 6102
    // compute alike), else none.
    std::vector<Cic> crcs_match;
    // Computed and equal to the header's CRC1/CRC2.
    bool checksum_ok() const;
};

// Header, CIC and checksum of a ROM in bus order.
N64Check check_n64_rom(std::span<const std::uint8_t> z64);

// Byte orders of ROM files: z64 big-endian as the bus gives it; v64 each 16-bit word
// byte-swapped; n64 each 32-bit word little-endian.
enum class ByteOrder { z64, v64, n64 };

// "z64" | "v64" | "n64"; nullopt for anything else.
std::optional<ByteOrder> byte_order_from_name(std::string_view name);
const char* byte_order_name(ByteOrder order);

// In place, from bus order to `to`. The length is a multiple of 4; bytes past the last whole
// word are left as they are.
void convert_from_z64(std::span<std::uint8_t> data, ByteOrder to);

// Cartridges come in these sizes.
inline constexpr std::array<std::uint32_t, 6> kN64RomSizes = {4u << 20,  8u << 20,  12u << 20,
                                                              16u << 20, 32u << 20, 64u << 20};

// Past the ROM's end nothing drives the cartridge bus, and it floats: each 16-bit big-endian word
// reads as the low 16 bits of its own bus address. True when every byte of `data`, read from
// `bus_address` on, is what the floating bus shows there (an empty span is true).
bool is_floating_bus(std::uint32_t bus_address, std::span<const std::uint8_t> data);

// read(offset_from_rom_base, buffer) fills the whole buffer; false when the read failed.
using ProbeRead = std::function<bool(std::uint32_t offset, std::span<std::uint8_t> buffer)>;

// The size of the ROM on the bus, probed with reads of `chunk` bytes (at least 2):
//   1. Read the chunk at offset 0. If it is floating bus there is no ROM at all: 0.
//   2. For each size S of kN64RomSizes in turn, read the chunk at offset S. If it is floating
//      bus, or equals the chunk at 0 (the ROM mirrors: its address lines wrap around), the ROM
//      ends at S: S.
//   3. A ROM that shows data at every probe is the largest size, 64 MiB.
// nullopt when a read failed. A mirror is only seen when it repeats the ROM from its start; a
// 12 MiB ROM that repeats its last 4 MiB at 12 MiB reads as data there and is taken for 16 MiB
// (or more): give the size by hand for such a cartridge.
std::optional<std::uint32_t> probe_n64_rom_size(std::uint32_t rom_base, std::uint32_t chunk,
                                                const ProbeRead& read);

}  // namespace cartflash::rom
