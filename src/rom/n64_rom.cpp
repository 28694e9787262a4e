// N64 header, CIC and CRC1/CRC2, byte orders and the size probe. The constants are facts of
// the console: where each comes from is said beside it.
#include "rom/n64_rom.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "common/byte_order.h"
#include "rom/digests.h"
#include "rom/header_text.h"

namespace cartflash::rom {
namespace {

// How the boot code combines its six running sums into CRC1/CRC2 at the end.
enum class Finish { xor_all, xor_then_add, multiply_then_add };

// The console's boot chain: the lockout chip (CIC) hands its seed byte to the boot code, which
// multiplies it by a constant of its own and adds one to start all six sums. Which boot code
// a cartridge carries is known by the CRC32 of its 4032 bytes at 0x40..0xFFF, a value every
// retail boot code of a kind shares. The 6105 boot code folds its own bytes from 0x750 on into
// one sum; 6103 and 6106 combine the sums differently at the end.
struct CicRow {
    Cic cic;
    const char* name;
    std::uint32_t boot_code_crc32;  // CRC32 of bytes 0x40..0xFFF
    std::uint8_t seed;              // the CIC's seed byte
    std::uint32_t multiplier;       // the boot code's constant
    bool reads_boot_code;           // one sum folds in boot code bytes (6105)
    Finish finish;
};

// cic      name    boot code CRC32  seed  multiplier  reads boot code  finish
const std::array<CicRow, 5> kCicTable = {{
    {Cic::cic6101, "6101", 0x6170A4A1, 0x3F, 0x5D588B65, false, Finish::xor_all},
    {Cic::cic6102, "6102", 0x90BB6CB5, 0x3F, 0x5D588B65, false, Finish::xor_all},
    {Cic::cic6103, "6103", 0x0B050EE0, 0x78, 0x6C078965, false, Finish::xor_then_add},
    {Cic::cic6105, "6105", 0x98BC2C86, 0x91, 0x5D588B65, true, Finish::xor_all},
    {Cic::cic6106, "6106", 0xACC8580A, 0x85, 0x6C078965, false, Finish::multiply_then_add},
}};

// The 6105 boot code reads its own words from here, at the low byte of the ROM offset.
constexpr std::uint32_t k6105BootCodeWords = 0x750;
constexpr std::uint32_t k6105OffsetMask = 0xFF;
constexpr std::uint32_t kRotateMask = 0x1F;

const CicRow* find_cic(Cic cic) {
    const auto row = std::find_if(kCicTable.begin(), kCicTable.end(),
                                  [cic](const CicRow& r) { return r.cic == cic; });
    return row == kCicTable.end() ? nullptr : &*row;
}

// The byte the floating bus shows at `address`: the high byte of the word's low 16 address
// bits at an even address, the low byte at an odd one.
std::uint8_t floating_byte(std::uint32_t address) {
    const std::uint32_t word = address & 0xFFFEu;
    return static_cast<std::uint8_t>((address & 1u) != 0 ? word : word >> 8);
}

}  // namespace

const char* cic_name(Cic cic) {
    const CicRow* row = find_cic(cic);
    return row == nullptr ? "unknown" : row->name;
}

std::optional<Cic> cic_from_name(std::string_view name) {
    if (name == cic_name(Cic::unknown)) {
        return Cic::unknown;
    }
    const auto row = std::find_if(kCicTable.begin(), kCicTable.end(),
                                  [name](const CicRow& r) { return name == r.name; });
    return row == kCicTable.end() ? std::nullopt : std::optional<Cic>(row->cic);
}

std::optional<std::uint32_t> cic_boot_code_crc32(Cic cic) {
    const CicRow* row = find_cic(cic);
    return row == nullptr ? std::nullopt : std::optional<std::uint32_t>(row->boot_code_crc32);
}

std::optional<N64Header> parse_n64_header(std::span<const std::uint8_t> z64) {
    if (z64.size() < kN64HeaderLength) {
        return std::nullopt;
    }
    N64Header header;
    header.magic = get_be32(&z64[kN64MagicOffset]);
    header.boot_address = get_be32(&z64[kN64BootAddressOffset]);
    header.crc1 = get_be32(&z64[kN64Crc1Offset]);
    header.crc2 = get_be32(&z64[kN64Crc2Offset]);
    header.title = header_title(z64.subspan(kN64TitleOffset, kN64TitleLength));
    for (const std::uint8_t byte : z64.subspan(kN64GameCodeOffset, kN64GameCodeLength)) {
        header.game_code += header_char(byte);
    }
    header.version = z64[kN64VersionOffset];
    return header;
}

Cic identify_cic(std::span<const std::uint8_t> z64) {
    if (z64.size() < kN64BootCodeEnd) {
        return Cic::unknown;
    }
    const std::uint32_t crc =
        crc32_of(z64.subspan(kN64BootCodeStart, kN64BootCodeEnd - kN64BootCodeStart));
    const auto row = std::find_if(kCicTable.begin(), kCicTable.end(),
                                  [crc](const CicRow& r) { return r.boot_code_crc32 == crc; });
    return row == kCicTable.end() ? Cic::unknown : row->cic;
}

// The boot code's loop over the first MiB after it, one big-endian word at a time.
std::optional<N64Checksum> compute_n64_checksum(std::span<const std::uint8_t> z64, Cic cic) {
    const CicRow* row = find_cic(cic);
    if (row == nullptr || z64.size() < kN64CheckedLength) {
        return std::nullopt;
    }
    const std::uint32_t start = row->seed * row->multiplier + 1;
    std::uint32_t carries = start;  // counts the carries out of `sum`
    std::uint32_t sum = start;
    std::uint32_t mixed = start;  // xor of the words or their rotations, as each compares
    std::uint32_t xored = start;
    std::uint32_t rotated = start;  // sum of the words rotated by their own low 5 bits
    std::uint32_t folded = start;
    for (std::uint32_t at = kN64ChecksumStart; at < kN64CheckedLength; at += 4) {
        const std::uint32_t word = get_be32(&z64[at]);
        if (sum + word < sum) {
            ++carries;
        }
        sum += word;
        xored ^= word;
        const std::uint32_t rotation = std::rotl(word, static_cast<int>(word & kRotateMask));
        rotated += rotation;
        mixed ^= mixed > word ? rotation : sum ^ word;
        if (row->reads_boot_code) {
            folded += get_be32(&z64[k6105BootCodeWords + (at & k6105OffsetMask)]) ^ word;
        } else {
            folded += rotated ^ word;
        }
    }
    switch (row->finish) {
        case Finish::xor_then_add:
            return N64Checksum{(sum ^ carries) + xored, (rotated ^ mixed) + folded};
        case Finish::multiply_then_add:
            return N64Checksum{(sum * carries) + xored, (rotated * mixed) + folded};
        case Finish::xor_all:
            break;
    }
    return N64Checksum{sum ^ carries ^ xored, rotated ^ mixed ^ folded};
}

bool N64Check::checksum_ok() const {
    return header.has_value() && computed.has_value() && computed->crc1 == header->crc1 &&
           computed->crc2 == header->crc2;
}

N64Check check_n64_rom(std::span<const std::uint8_t> z64) {
    N64Check check;
    check.header = parse_n64_header(z64);
    check.cic = identify_cic(z64);
    check.computed = compute_n64_checksum(z64, check.cic);
    if (check.cic == Cic::unknown && check.header && z64.size() >= kN64CheckedLength) {
        const N64Checksum stated{check.header->crc1, check.header->crc2};
        for (const CicRow& row : kCicTable) {
            if (compute_n64_checksum(z64, row.cic) == stated) {
                check.crcs_match.push_back(row.cic);
            }
        }
    }
    return check;
}

std::optional<ByteOrder> byte_order_from_name(std::string_view name) {
    for (const ByteOrder order : {ByteOrder::z64, ByteOrder::v64, ByteOrder::n64}) {
        if (name == byte_order_name(order)) {
            return order;
        }
    }
    return std::nullopt;
}

const char* byte_order_name(ByteOrder order) {
    switch (order) {
        case ByteOrder::v64:
            return "v64";
        case ByteOrder::n64:
            return "n64";
        case ByteOrder::z64:
            break;
    }
    return "z64";
}

void convert_from_z64(std::span<std::uint8_t> data, ByteOrder to) {
    const std::size_t whole = data.size() - data.size() % 4;
    for (std::size_t at = 0; at < whole; at += 4) {
        if (to == ByteOrder::v64) {
            std::swap(data[at], data[at + 1]);
            std::swap(data[at + 2], data[at + 3]);
        } else if (to == ByteOrder::n64) {
            std::reverse(data.begin() + static_cast<std::ptrdiff_t>(at),
                         data.begin() + static_cast<std::ptrdiff_t>(at + 4));
        }
    }
}

bool is_floating_bus(std::uint32_t bus_address, std::span<const std::uint8_t> data) {
    for (std::size_t k = 0; k < data.size(); ++k) {
        if (data[k] != floating_byte(bus_address + static_cast<std::uint32_t>(k))) {
            return false;
        }
    }
    return true;
}

std::optional<std::uint32_t> probe_n64_rom_size(std::uint32_t rom_base, std::uint32_t chunk,
                                                const ProbeRead& read) {
    std::vector<std::uint8_t> first(chunk);
    if (!read(0, first)) {
        return std::nullopt;
    }
    if (is_floating_bus(rom_base, first)) {
        return 0;
    }
    std::vector<std::uint8_t> probe(chunk);
    for (const std::uint32_t size : kN64RomSizes) {
        if (!read(size, probe)) {
            return std::nullopt;
        }
        if (is_floating_bus(rom_base + size, probe) || probe == first) {
            return size;
        }
    }
    return kN64RomSizes.back();
}

}  // namespace cartflash::rom
