// Game Boy and Game Boy Color ROM facts and checks: the header at 0x100..0x14F, its logo,
// header checksum and global checksum, the sizes its codes stand for, and the file extension.
// Pure: no platform headers, so it can be tested and fuzzed alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace cartflash::rom {

// Header fields, as offsets into the ROM (the header sits in bank 0 at 0x100..0x14F).
inline constexpr std::uint32_t kGbxHeaderStart = 0x100;
inline constexpr std::uint32_t kGbxLogoStart = 0x104;  // 48 bytes: the logo bitmap
inline constexpr std::uint32_t kGbxLogoLength = 0x30;
inline constexpr std::uint32_t kGbxTitleStart = 0x134;  // 16 bytes, 15 on CGB cartridges
inline constexpr std::uint32_t kGbxTitleLength = 16;
inline constexpr std::uint32_t kGbxCgbFlag = 0x143;
inline constexpr std::uint32_t kGbxSgbFlag = 0x146;
inline constexpr std::uint32_t kGbxCartridgeType = 0x147;
inline constexpr std::uint32_t kGbxRomSizeCode = 0x148;
inline constexpr std::uint32_t kGbxRamSizeCode = 0x149;
inline constexpr std::uint32_t kGbxDestination = 0x14A;
inline constexpr std::uint32_t kGbxVersion = 0x14C;
inline constexpr std::uint32_t kGbxHeaderChecksum = 0x14D;  // over 0x134..0x14C
inline constexpr std::uint32_t kGbxHeaderChecksumStart = 0x134;
inline constexpr std::uint32_t kGbxGlobalChecksum = 0x14E;  // 16 bits, big-endian
inline constexpr std::uint32_t kGbxHeaderEnd = 0x150;

// The console's boot code compares the logo bytes with its own copy and locks up when they
// differ; no copy of that bitmap is kept here. Its CRC-32 (the zlib polynomial) is this
// constant, so the 48 bytes are checked by their CRC-32 instead.
inline constexpr std::uint32_t kGbxLogoCrc32 = 0x46195417;

// CGB flag values: bit 7 set means the cartridge uses Game Boy Color functions.
inline constexpr std::uint8_t kGbxCgbCompatible = 0x80;  // also runs on older Game Boys
inline constexpr std::uint8_t kGbxCgbOnly = 0xC0;

// ROM size code n stands for 32 KiB << n, n from 0 (32 KiB) to 8 (8 MiB).
inline constexpr std::uint32_t kGbxRomSizeUnit = 32 * 1024;
inline constexpr std::uint8_t kGbxLargestRomSizeCode = 8;

struct GbxHeader {
    std::string title;  // up to 16 characters (15 with the CGB flag), at the first zero byte,
                        // trailing spaces trimmed; bytes outside printable ASCII read as '?'
    std::uint8_t cgb_flag = 0;
    std::uint8_t sgb_flag = 0;
    std::uint8_t cartridge_type = 0;
    std::uint8_t rom_size_code = 0;
    std::uint8_t ram_size_code = 0;
    std::uint8_t destination = 0;
    std::uint8_t version = 0;
    std::uint8_t header_checksum = 0;   // as stored at 0x14D
    std::uint16_t global_checksum = 0;  // as stored at 0x14E..0x14F
    std::uint32_t logo_crc32 = 0;       // CRC-32 of the 48 logo bytes

    bool logo_ok() const { return logo_crc32 == kGbxLogoCrc32; }
    // Game Boy Color: the CGB flag is 0x80 or 0xC0.
    bool cgb() const { return cgb_flag == kGbxCgbCompatible || cgb_flag == kGbxCgbOnly; }
    // The file extension, without its dot: "gbc" for a Game Boy Color cartridge, else "gb".
    const char* extension() const { return cgb() ? "gbc" : "gb"; }
    // 32 KiB << code; nothing for a code above 8.
    std::optional<std::uint32_t> rom_size() const;
    // Bytes of cartridge RAM by the RAM size code; nothing for an unknown code. (The 512 half
    // bytes inside an MBC2 count as none: that chip states code 0.)
    std::optional<std::uint32_t> ram_size() const;
};

// The header fields; nothing when `rom` is shorter than 0x150 bytes.
std::optional<GbxHeader> parse_gbx_header(std::span<const std::uint8_t> rom);

// The name of a cartridge type (the memory bank controller and what it carries, e.g.
// "MBC1+RAM+BATTERY"); nullptr for a value no cartridge is known to state.
const char* gbx_cartridge_type_name(std::uint8_t type);

// The header checksum over 0x134..0x14C: x = x - byte - 1 from x = 0, kept to 8 bits.
// `rom` must hold at least 0x14D bytes.
std::uint8_t compute_gbx_header_checksum(std::span<const std::uint8_t> rom);

// The global checksum: the 16-bit sum of every byte but the two at 0x14E..0x14F.
std::uint16_t compute_gbx_global_checksum(std::span<const std::uint8_t> rom);

struct GbxCheck {
    std::optional<GbxHeader> header;  // nothing for a ROM shorter than its header
    std::uint8_t header_checksum = 0;
    std::uint16_t global_checksum = 0;
    std::uint64_t size = 0;  // bytes checked

    bool header_checksum_ok() const;
    bool global_checksum_ok() const;
    bool size_ok() const;  // the ROM is as long as its size code says
    // The logo, both checksums and the size: a dump that passes was read whole and right.
    bool ok() const;
};

GbxCheck check_gbx_rom(std::span<const std::uint8_t> rom);

// The overdump test, confirming the header's size: the cartridge's addresses wrap at its end,
// so twice the header's size, read from address 0, has equal halves (halves_equal of
// dump/rom_mirror.h). Halves that differ mean the ROM is larger than its header says. To spare
// the second read, the bytes may also be one block from address 0 followed by the block of the
// same length from the header's size.
bool gbx_size_confirmed(std::span<const std::uint8_t> twice_the_header_size);

// The reader's ROM addresses are 24 bits: the largest ROM (8 MiB) and its mirror fit.
inline constexpr std::uint32_t kGbxLargestRom = kGbxRomSizeUnit << kGbxLargestRomSizeCode;
// The overdump test compares at most this much at 0 with as much at the size tried.
inline constexpr std::uint32_t kGbxMirrorBlock = 64 * 1024;

// read(offset, buffer) fills the whole buffer from the ROM's address `offset`; false when the
// read failed.
using GbxRead = std::function<bool(std::uint32_t offset, std::span<std::uint8_t> buffer)>;

// The ROM's size: the header's (the smallest ROM when its size code is none of the known
// ones), doubled while the block at that size differs from the block at 0 (the ROM is larger
// than its header says), at most kGbxLargestRom. Reads the header, then one block at 0 and one
// at the size for each size tried, never past kGbxLargestRom + kGbxMirrorBlock.
// Failure: nullopt (a read failed).
std::optional<std::uint32_t> probe_gbx_rom_size(const GbxRead& read);

}  // namespace cartflash::rom
