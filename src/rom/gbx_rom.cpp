// The Game Boy header: fields, names of the cartridge types, the two checksums and the logo.
#include "rom/gbx_rom.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/byte_order.h"
#include "rom/crc32.h"
#include "rom/header_text.h"
#include "rom/rom_mirror.h"

namespace cartflash::rom {

namespace {

constexpr std::uint32_t kCgbTitleLength = 15;  // the CGB flag took the title's last byte
constexpr std::uint8_t kCgbFunctionsBit = 0x80;

struct CartridgeType {
    std::uint8_t type;
    const char* name;
};

// Cartridge types as the header states them.
//   type  name
constexpr std::array<CartridgeType, 28> kCartridgeTypes{{
    {0x00, "ROM ONLY"},
    {0x01, "MBC1"},
    {0x02, "MBC1+RAM"},
    {0x03, "MBC1+RAM+BATTERY"},
    {0x05, "MBC2"},
    {0x06, "MBC2+BATTERY"},
    {0x08, "ROM+RAM"},
    {0x09, "ROM+RAM+BATTERY"},
    {0x0B, "MMM01"},
    {0x0C, "MMM01+RAM"},
    {0x0D, "MMM01+RAM+BATTERY"},
    {0x0F, "MBC3+TIMER+BATTERY"},
    {0x10, "MBC3+TIMER+RAM+BATTERY"},
    {0x11, "MBC3"},
    {0x12, "MBC3+RAM"},
    {0x13, "MBC3+RAM+BATTERY"},
    {0x19, "MBC5"},
    {0x1A, "MBC5+RAM"},
    {0x1B, "MBC5+RAM+BATTERY"},
    {0x1C, "MBC5+RUMBLE"},
    {0x1D, "MBC5+RUMBLE+RAM"},
    {0x1E, "MBC5+RUMBLE+RAM+BATTERY"},
    {0x20, "MBC6"},
    {0x22, "MBC7+SENSOR+RUMBLE+RAM+BATTERY"},
    {0xFC, "POCKET CAMERA"},
    {0xFD, "BANDAI TAMA5"},
    {0xFE, "HuC3"},
    {0xFF, "HuC1+RAM+BATTERY"},
}};

struct RamSize {
    std::uint8_t code;
    std::uint32_t bytes;
};

// Cartridge RAM by its size code. Code 1 is stated by no licensed cartridge; unofficial
// documents give it 2 KiB.
//   code  bytes
constexpr std::array<RamSize, 6> kRamSizes{{
    {0x00, 0},
    {0x01, 2 * 1024},
    {0x02, 8 * 1024},
    {0x03, 32 * 1024},
    {0x04, 128 * 1024},
    {0x05, 64 * 1024},
}};

}  // namespace

// The code is a raw header byte, so it is tested before the shift: shifting a 32-bit value by 32
// or more is undefined. Code 5 gives 32 KiB << 5, which is 1 MiB.
std::optional<std::uint32_t> GbxHeader::rom_size() const {
    if (rom_size_code > kGbxLargestRomSizeCode) {
        return std::nullopt;
    }
    return kGbxRomSizeUnit << rom_size_code;
}

// Looked up rather than computed because the sizes do not rise with the code: 4 is 128 KiB but 5
// is 64 KiB. Code 0 yields a real 0, distinct from the nullopt of an unknown code.
std::optional<std::uint32_t> GbxHeader::ram_size() const {
    const auto row = std::find_if(kRamSizes.begin(), kRamSizes.end(),
                                  [this](const RamSize& r) { return r.code == ram_size_code; });
    if (row == kRamSizes.end()) {
        return std::nullopt;
    }
    return row->bytes;
}

std::optional<GbxHeader> parse_gbx_header(std::span<const std::uint8_t> rom) {
    // This one test keeps every fixed offset below in range; the last byte read is 0x14F.
    if (rom.size() < kGbxHeaderEnd) {
        return std::nullopt;
    }
    GbxHeader header;
    // Read before the title because it sets the title's length. A flag of 0x84 shortens the title
    // to 15 bytes although cgb() is false for it.
    header.cgb_flag = rom[kGbxCgbFlag];
    // Bit 7 alone decides whether 0x143 still belongs to the title.
    const std::uint32_t title_length =
        (header.cgb_flag & kCgbFunctionsBit) != 0 ? kCgbTitleLength : kGbxTitleLength;
    header.title = header_title(rom.subspan(kGbxTitleStart, title_length));
    header.sgb_flag = rom[kGbxSgbFlag];
    header.cartridge_type = rom[kGbxCartridgeType];
    header.rom_size_code = rom[kGbxRomSizeCode];
    header.ram_size_code = rom[kGbxRamSizeCode];
    header.destination = rom[kGbxDestination];
    header.version = rom[kGbxVersion];
    header.header_checksum = rom[kGbxHeaderChecksum];
    header.global_checksum = get_be16(&rom[kGbxGlobalChecksum]);
    header.logo_crc32 = crc32_of(rom.subspan(kGbxLogoStart, kGbxLogoLength));
    return header;
}

// The name is a string literal, so it stays valid and is not freed; callers must test for nullptr
// before printing it.
const char* gbx_cartridge_type_name(std::uint8_t type) {
    const auto row = std::find_if(kCartridgeTypes.begin(), kCartridgeTypes.end(),
                                  [type](const CartridgeType& r) { return r.type == type; });
    return row == kCartridgeTypes.end() ? nullptr : row->name;
}

std::uint8_t compute_gbx_header_checksum(std::span<const std::uint8_t> rom) {
    std::uint8_t x = 0;
    for (std::uint32_t at = kGbxHeaderChecksumStart; at < kGbxHeaderChecksum; ++at) {
        // The subtraction is done in int and may go negative; the cast wraps it to 8 bits. From x
        // = 0 a zero byte gives -1, kept as 0xFF, and 25 zero bytes end at 0xE7.
        x = static_cast<std::uint8_t>(x - rom[at] - 1);
    }
    return x;
}

std::uint16_t compute_gbx_global_checksum(std::span<const std::uint8_t> rom) {
    std::uint32_t sum = 0;
    for (std::size_t at = 0; at < rom.size(); ++at) {
        // The stored checksum cannot be part of its own sum, so its two bytes are skipped.
        if (at != kGbxGlobalChecksum && at != kGbxGlobalChecksum + 1) {
            sum += rom[at];
        }
    }
    // Only the low 16 bits count, so a wrap of the 32-bit sum would not change the result. For 32
    // KiB of 0xFF, 32766 bytes add up to 8355330, which is cut to 0x7E02.
    return static_cast<std::uint16_t>(sum);
}

bool GbxCheck::header_checksum_ok() const {
    return header && header->header_checksum == header_checksum;
}

bool GbxCheck::global_checksum_ok() const {
    return header && header->global_checksum == global_checksum;
}

bool GbxCheck::size_ok() const {
    if (!header) {
        return false;
    }
    const auto stated = header->rom_size();
    // An unknown size code fails, and so does a dump either shorter or longer than stated.
    return stated && *stated == size;
}

bool GbxCheck::ok() const {
    return header && header->logo_ok() && header_checksum_ok() && global_checksum_ok() && size_ok();
}

GbxCheck check_gbx_rom(std::span<const std::uint8_t> rom) {
    GbxCheck check;
    check.header = parse_gbx_header(rom);
    check.size = rom.size();
    // The header checksum indexes the ROM without a bounds test, so it runs only once parsing has
    // shown that the header is there. Otherwise both sums stay 0, and the checks fail on the
    // absent header.
    if (check.header) {
        check.header_checksum = compute_gbx_header_checksum(rom);
        check.global_checksum = compute_gbx_global_checksum(rom);
    }
    return check;
}

bool gbx_size_confirmed(std::span<const std::uint8_t> twice_the_header_size) {
    return halves_equal(twice_the_header_size);
}

// Suppose the header says 32 KiB and the ROM holds 128 KiB: the blocks at 32 KiB and 64 KiB differ
// from the one at 0, the block at 128 KiB wraps round and matches it, and 128 KiB is returned.
std::optional<std::uint32_t> probe_gbx_rom_size(const GbxRead& read) {
    std::vector<std::uint8_t> header(kGbxHeaderEnd);
    if (!read(0, header)) {
        return std::nullopt;
    }
    const std::optional<GbxHeader> parsed = parse_gbx_header(header);
    std::uint32_t size = parsed && parsed->rom_size() ? *parsed->rom_size() : kGbxRomSizeUnit;
    // A size of 8 MiB is returned without a comparison, whether the header stated it or doubling
    // reached it; the last size tried is 4 MiB.
    while (size < kGbxLargestRom) {
        // At 32 KiB the block is the whole size, so the read at 0 stops where the read at the size
        // begins; from 64 KiB up it stays at 64 KiB.
        const std::uint32_t block = std::min(size, kGbxMirrorBlock);
        // One buffer holds both blocks back to back, because the comparison takes them as the two
        // halves of a single span.
        std::vector<std::uint8_t> both(2 * std::size_t{block});
        const std::span<std::uint8_t> at_zero(both.data(), block);
        const std::span<std::uint8_t> at_size(both.data() + block, block);
        if (!read(0, at_zero) || !read(size, at_size)) {
            return std::nullopt;
        }
        if (gbx_size_confirmed(both)) {
            break;
        }
        size *= 2;
    }
    return size;
}

}  // namespace cartflash::rom
