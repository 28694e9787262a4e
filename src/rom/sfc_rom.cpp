// The SNES layouts' bus addresses, the header candidates and their scores, the size search and
// the checksum.
#include "rom/sfc_rom.h"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>

#include "common/byte_order.h"
#include "rom/header_text.h"
#include "rom/rom_mirror.h"

namespace cartflash::rom {

namespace {

// These split a 24-bit bus address: 0x82A345 is bank 0x82 and bank offset 0xA345.
constexpr std::uint32_t kBankShift = 16;
constexpr std::uint32_t kBankMask = 0xFF;
constexpr std::uint32_t kBankOffsetMask = 0xFFFF;
constexpr std::uint32_t kUpperHalf = 0x8000;  // ROM in every bank of the system area
constexpr std::uint32_t kLoRomBankBytes = 0x8000;
constexpr std::uint32_t kLoRomFirstBank = 0x80;
constexpr std::uint32_t kHiRomBase = 0xC00000;
constexpr std::uint32_t kFourMiB = 0x400000;  // what a LoROM or HiROM layout reaches
constexpr std::uint32_t kExHiRomReach = 0x800000;
constexpr std::uint32_t kWorkRamFirstBank = 0x7E;  // banks 0x7E..0x7F are the console's RAM
constexpr std::uint32_t kWorkRamLastBank = 0x7F;
constexpr std::uint32_t kExHiRomBusUpper = 0x400000;  // the ROM's A22: the bus's A23 inverted
constexpr std::uint32_t kMirrorBankMask = 0x7F;   // banks 0x80..0xFF repeat 0x00..0x7F's decoding
constexpr std::uint32_t kSystemAreaBanks = 0x40;  // banks 0x00..0x3F (and 0x80..0xBF)
constexpr std::uint32_t kLargestRamCode = kSfcLargestSizeCode;

// Rows are matched on the whole byte, speed bit included, so each speed of a board needs its own
// row.
struct MapMode {
    std::uint8_t value;
    SfcLayout layout;
};

// Map-mode bytes and the layout each names. Bit 4 is the FastROM speed and makes no
// difference to the layout; S-DD1 and SA-1 boards keep the LoROM header place, SPC7110 boards
// the HiROM one.
//   value  layout
constexpr std::array<MapMode, 12> kMapModes{{
    {0x20, SfcLayout::lorom},    // LoROM
    {0x30, SfcLayout::lorom},    // LoROM, FastROM
    {0x22, SfcLayout::lorom},    // S-DD1
    {0x32, SfcLayout::lorom},    // S-DD1, FastROM
    {0x23, SfcLayout::lorom},    // SA-1
    {0x33, SfcLayout::lorom},    // SA-1, FastROM
    {0x21, SfcLayout::hirom},    // HiROM
    {0x31, SfcLayout::hirom},    // HiROM, FastROM
    {0x2A, SfcLayout::hirom},    // SPC7110
    {0x3A, SfcLayout::hirom},    // SPC7110, FastROM
    {0x25, SfcLayout::exhirom},  // ExHiROM
    {0x35, SfcLayout::exhirom},  // ExHiROM, FastROM
}};

// The order in which the candidates are tried and ties are broken.
constexpr std::array<SfcLayout, 3> kLayouts{SfcLayout::lorom, SfcLayout::hirom, SfcLayout::exhirom};

// The limit also keeps the shift inside 32 bits: code 13 gives 1024 << 13, or 8 MiB, while code 22
// would shift the bit out altogether. Code 0 means 1 KiB here, so a field where 0 means "none" has
// to be handled before the call.
std::optional<std::uint32_t> size_of_code(std::uint8_t code) {
    if (code > kSfcLargestSizeCode) {
        return std::nullopt;
    }
    return kSfcSizeUnit << code;
}

// Also applied to ExHiROM ROM offsets from 4 MiB up, which work because those offsets equal their
// bus addresses. Bits above the 24th are dropped.
std::uint32_t bank_of(std::uint32_t bus_address) {
    return (bus_address >> kBankShift) & kBankMask;
}

bool is_work_ram_bank(std::uint32_t bank) {
    return bank == kWorkRamFirstBank || bank == kWorkRamLastBank;
}

// A read that may stop short of the space it stands for: bytes past its end are unknown and
// compare equal to anything.
struct KnownBytes {
    std::span<const std::uint8_t> read;

    // [a, a + length) against [b, b + length), b after a, as far as the read goes.
    bool same(std::uint32_t a, std::uint32_t b, std::uint32_t length) const {
        // The sum is taken in 64 bits so that b + length can't wrap before it is cut to the end of
        // the read.
        const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{b} + length, read.size());
        if (end <= b) {
            return true;
        }
        const auto n = static_cast<std::size_t>(end - b);
        // Because a lies before b, cutting the second range to the read keeps the first one inside
        // it too.
        return std::equal(read.begin() + a, read.begin() + a + n, read.begin() + b);
    }

    // A block that lies wholly past the read counts as uniform, so mirrored() takes no evidence
    // from bytes nobody has seen. A block partly read is judged by its known bytes alone.
    bool uniform(std::uint32_t at, std::uint32_t length) const {
        if (at >= read.size()) {
            return true;
        }
        return is_uniform(read.subspan(at, std::min<std::size_t>(length, read.size() - at)));
    }

    // The block's halves are equal and it is not blank fill.
    bool mirrored(std::uint32_t at, std::uint32_t length) const {
        return same(at, at + length / 2, length / 2) && !uniform(at, length);
    }

    // The `length` bytes from `at` repeat every `period` bytes.
    bool repeats(std::uint32_t at, std::uint32_t length, std::uint32_t period) const {
        // Each later period is compared with the first one, not with its neighbour.
        for (std::uint32_t next = at + period; next < at + length; next += period) {
            if (!same(at, next, period)) {
                return false;
            }
        }
        return true;
    }
};

// The 16-bit sum of `rom` as it shows over `space` bytes (a power of two at or above its
// size): each power-of-two part once per repeat of the pattern that holds it.
std::uint32_t mirrored_sum(std::span<const std::uint8_t> rom, std::uint64_t space) {
    const std::uint64_t whole = std::bit_floor(rom.size());
    if (whole == rom.size()) {
        const std::uint32_t sum = std::accumulate(rom.begin(), rom.end(), std::uint32_t{0});
        return static_cast<std::uint32_t>(sum * (space / whole));
    }
    // The remainder fills a second block as large as the head. For 3 MiB the head is 2 MiB, and
    // the 1 MiB remainder is summed over a space of 2 MiB, so it counts twice.
    const auto head = rom.first(whole);
    const std::uint32_t part = std::accumulate(head.begin(), head.end(), std::uint32_t{0}) +
                               mirrored_sum(rom.subspan(whole), whole);
    // Head and filled remainder form a pattern of 2 * whole bytes. With 2.75 MiB, the inner call
    // gets 0.75 MiB over 2 MiB: 0.5 plus 0.25 counted twice makes a 1 MiB pattern, which then
    // counts twice.
    return static_cast<std::uint32_t>(part * (space / (2 * whole)));
}

}  // namespace

const char* sfc_layout_name(SfcLayout layout) {
    switch (layout) {
        case SfcLayout::lorom:
            return "LoROM";
        case SfcLayout::hirom:
            return "HiROM";
        case SfcLayout::exhirom:
            return "ExHiROM";
    }
    return "?";
}

const char* sfc_layout_key(SfcLayout layout) {
    switch (layout) {
        case SfcLayout::lorom:
            return "lorom";
        case SfcLayout::hirom:
            return "hirom";
        case SfcLayout::exhirom:
            return "exhirom";
    }
    return "?";
}

std::uint32_t sfc_header_rom_offset(SfcLayout layout) {
    switch (layout) {
        case SfcLayout::lorom:
            return kSfcHeaderBankOffset - kLoRomBankBytes;
        case SfcLayout::hirom:
            return kSfcHeaderBankOffset;
        case SfcLayout::exhirom:
            // The ExHiROM header belongs to the second 4 MiB, the part that bank 0x00 and so the
            // reset vector show.
            return kFourMiB + kSfcHeaderBankOffset;
    }
    return kSfcHeaderBankOffset;
}

bool SfcHeader::checksum_pair_ok() const {
    // The operands are promoted to int, so the sum is cut back to 16 bits: 0x1234 + 0xEDCB gives
    // 0xFFFF. Blank fill fails: zeros add up to 0, and 0xFFFF twice gives 0xFFFE.
    return static_cast<std::uint16_t>(checksum + complement) == kSfcChecksumPair;
}

std::optional<SfcLayout> SfcHeader::map_mode_layout() const {
    const auto row = std::find_if(kMapModes.begin(), kMapModes.end(),
                                  [this](const MapMode& m) { return m.value == map_mode; });
    if (row == kMapModes.end()) {
        return std::nullopt;
    }
    return row->layout;
}

int SfcHeader::score() const {
    int points = 0;
    if (checksum_pair_ok()) {
        points += kSfcScoreChecksumPair;
    }
    // An unknown map mode gives an empty optional, which equals no place and so scores nothing.
    if (map_mode_layout() == place) {
        points += kSfcScoreMapMode;
    }
    if (reset_vector >= kSfcLowestResetVector) {
        points += kSfcScoreResetVector;
    }
    return points;
}

std::optional<std::uint32_t> SfcHeader::rom_size() const {
    return size_of_code(rom_size_code);
}

std::optional<std::uint32_t> SfcHeader::ram_size() const {
    // Code 0 means no RAM, and must be caught before size_of_code turns it into 1 KiB. A result of
    // 0 is thus a valid answer, distinct from the empty one for a code out of range.
    if (ram_size_code == 0) {
        return 0;
    }
    if (ram_size_code > kLargestRamCode) {
        return std::nullopt;
    }
    return size_of_code(ram_size_code);
}

// This only unpacks fields and doesn't judge them: any block long enough gives a header, even
// blank fill. That is why callers that pass a full block dereference the result directly, and why
// the choice is left to score().
std::optional<SfcHeader> parse_sfc_header(std::span<const std::uint8_t> block, SfcLayout place) {
    if (block.size() < kSfcHeaderLength) {
        return std::nullopt;
    }
    SfcHeader header;
    header.place = place;
    header.title = header_title(block.subspan(kSfcTitleField, kSfcTitleLength), TitleZero::space);
    header.map_mode = block[kSfcMapModeField];
    header.cartridge_type = block[kSfcCartridgeTypeField];
    header.rom_size_code = block[kSfcRomSizeField];
    header.ram_size_code = block[kSfcRamSizeField];
    header.region = block[kSfcRegionField];
    header.developer = block[kSfcDeveloperField];
    header.version = block[kSfcVersionField];
    header.complement = get_le16(&block[kSfcComplementField]);
    header.checksum = get_le16(&block[kSfcChecksumField]);
    header.reset_vector = get_le16(&block[kSfcResetVectorField]);
    return header;
}

std::optional<SfcHeader> choose_sfc_header(std::span<const SfcHeader> candidates) {
    std::optional<SfcHeader> best;
    for (const SfcHeader& candidate : candidates) {
        // The strict comparison keeps the earlier candidate on a tie. When a HiROM header also
        // shows at the LoROM place, the pair and vector score 5 there, but 7 at the HiROM place
        // where the map mode agrees.
        if (candidate.score() >= kSfcLeastScore && (!best || candidate.score() > best->score())) {
            best = candidate;
        }
    }
    return best;
}

std::optional<SfcHeader> find_sfc_header(std::span<const std::uint8_t> rom) {
    std::array<SfcHeader, kLayouts.size()> candidates;
    // Candidates are packed from the front, and only the first `found` go to the choice; the
    // default entries behind them were not read from the image.
    std::size_t found = 0;
    for (const SfcLayout layout : kLayouts) {
        const std::uint32_t at = sfc_header_rom_offset(layout);
        // A 4 MiB image ends before the ExHiROM header, which needs 0x410000 bytes, so only the
        // other two places are tried.
        if (rom.size() >= at + kSfcHeaderLength) {
            candidates[found++] = *parse_sfc_header(rom.subspan(at, kSfcHeaderLength), layout);
        }
    }
    return choose_sfc_header(std::span<const SfcHeader>(candidates.data(), found));
}

std::optional<std::uint32_t> sfc_bus_address(SfcLayout layout, std::uint32_t rom_offset) {
    switch (layout) {
        case SfcLayout::lorom:
            if (rom_offset >= kFourMiB) {
                return std::nullopt;
            }
            // ROM byte 0x12345 is byte 0x2345 of the third 32 KiB block, so it shows at 0x82A345.
            return ((kLoRomFirstBank + (rom_offset / kLoRomBankBytes)) << kBankShift) | kUpperHalf |
                   (rom_offset % kLoRomBankBytes);
        case SfcLayout::hirom:
            if (rom_offset >= kFourMiB) {
                return std::nullopt;
            }
            return kHiRomBase + rom_offset;
        case SfcLayout::exhirom:
            // The two halves of ExHiROM swap places on the bus: ROM 0x3FFFFF is at 0xFFFFFF, and
            // the next byte is at 0x400000.
            if (rom_offset < kFourMiB) {
                return kHiRomBase + rom_offset;
            }
            if (rom_offset >= kExHiRomReach) {
                return std::nullopt;
            }
            if (!is_work_ram_bank(bank_of(rom_offset))) {
                return rom_offset;  // banks 0x40..0x7D
            }
            // Work RAM owns banks 0x7E..0x7F: only the upper halves show, in banks 0x3E..0x3F.
            if ((rom_offset & kBankOffsetMask) < kUpperHalf) {
                return std::nullopt;
            }
            // ROM 0x7E8000 shows at 0x3E8000.
            return rom_offset - kExHiRomBusUpper;
    }
    return std::nullopt;
}

std::uint32_t sfc_bus_run(SfcLayout layout, std::uint32_t rom_offset) {
    // This check comes first so that the subtractions below start from an offset the layout can
    // show and can't wrap.
    if (!sfc_bus_address(layout, rom_offset)) {
        return 0;
    }
    switch (layout) {
        case SfcLayout::lorom:
            // The run ends with the bank, since the next bank's lower half lies between: from
            // 0x12345 it is 0x8000 - 0x2345 = 0x5CBB bytes.
            return kLoRomBankBytes - rom_offset % kLoRomBankBytes;
        case SfcLayout::hirom:
            return kFourMiB - rom_offset;
        case SfcLayout::exhirom:
            if (rom_offset < kFourMiB) {
                // The run stops at 4 MiB, where the bus address jumps from 0xFFFFFF back to
                // 0x400000.
                return kFourMiB - rom_offset;
            }
            if (!is_work_ram_bank(bank_of(rom_offset))) {
                return (kWorkRamFirstBank << kBankShift) - rom_offset;
            }
            // Only upper halves get here, as the lower ones returned 0 above, so the run is at
            // most 32 KiB.
            return (kBankOffsetMask + 1) - (rom_offset & kBankOffsetMask);
    }
    return 0;
}

// The reverse of sfc_bus_address, but it also takes the mirrors, so several bus addresses can give
// one ROM offset. Turning a ROM offset into a bus address and back returns the same offset; the
// other way round may end at a different mirror.
std::optional<std::uint32_t> sfc_rom_offset(SfcLayout layout, std::uint32_t bus_address) {
    const std::uint32_t bank = bank_of(bus_address);
    const std::uint32_t offset = bus_address & kBankOffsetMask;
    // The bank is compared unmasked: 0xFE and 0xFF are ROM, although they differ from the work RAM
    // banks only in the top bit.
    if (is_work_ram_bank(bank)) {
        return std::nullopt;
    }
    const bool system_area =
        (bank & kMirrorBankMask) < kSystemAreaBanks;  // banks 0x00..0x3F, 0x80..0xBF
    switch (layout) {
        case SfcLayout::lorom:
            if (offset < kUpperHalf) {
                return std::nullopt;
            }
            // Both 0x02A345 and 0x82A345 give 0x12345.
            return ((bank & kMirrorBankMask) * kLoRomBankBytes) | (offset - kUpperHalf);
        case SfcLayout::hirom:
            if (system_area && offset < kUpperHalf) {
                return std::nullopt;
            }
            // Banks 0x01, 0x41, 0x81 and 0xC1 all reduce to the second 64 KiB block.
            return ((bank % kSystemAreaBanks) << kBankShift) | offset;
        case SfcLayout::exhirom: {
            if (system_area && offset < kUpperHalf) {
                return std::nullopt;
            }
            // Banks 0x80..0xFF hold the first 4 MiB, banks 0x00..0x7D the rest.
            const std::uint32_t upper = bank >= kLoRomFirstBank ? 0 : kExHiRomBusUpper;
            return upper | ((bank % kSystemAreaBanks) << kBankShift) | offset;
        }
    }
    return std::nullopt;
}

std::uint32_t find_sfc_rom_size(std::span<const std::uint8_t> read, std::uint32_t space) {
    const auto known = static_cast<std::uint32_t>(read.size());
    if (space == 0) {
        space = known;
    }
    // Halving needs a power of two, and a read longer than its space contradicts it; in these
    // cases the read's own length is the answer.
    if (space == 0 || !std::has_single_bit(space) || known > space) {
        return known;
    }
    const KnownBytes bytes{read};
    std::uint32_t size = space;
    // First the whole space shrinks while its halves match. When nothing matches, the result stays
    // at `space`, which can be more than was read.
    while (size > kSfcSmallestBlock && bytes.mirrored(0, size)) {
        size /= 2;
    }
    if (size <= kSfcSmallestBlock) {
        return size;
    }
    const std::uint32_t half = size / 2;
    std::uint32_t remainder = half;
    // The first test refuses blank fill, and the second holds the shorter period against the whole
    // upper half. For 3 MiB in a 4 MiB space, the upper 2 MiB has equal halves, so the remainder
    // drops to 1 MiB and stays there if that block doesn't repeat inside itself.
    while (remainder > kSfcSmallestBlock && bytes.mirrored(half, remainder) &&
           bytes.repeats(half, half, remainder / 2)) {
        remainder /= 2;
    }
    // With no repeat in the upper half, the remainder is still `half` and the sum is the full
    // size.
    return half + remainder;
}

std::uint32_t sfc_rom_reach(SfcLayout layout) {
    return layout == SfcLayout::exhirom ? kWorkRamFirstBank << kBankShift : kFourMiB;
}

std::uint16_t compute_sfc_checksum(std::span<const std::uint8_t> rom) {
    // mirrored_sum can't take an empty image.
    if (rom.empty()) {
        return 0;
    }
    return static_cast<std::uint16_t>(mirrored_sum(rom, std::bit_ceil(rom.size())));
}

bool SfcCheck::checksum_ok() const {
    // The pair is tested as well as the sum, so a matching checksum with a damaged complement
    // still fails.
    return header && header->checksum_pair_ok() && header->checksum == checksum;
}

bool SfcCheck::size_ok() const {
    if (!header || size == 0) {
        return false;
    }
    const auto stated = header->rom_size();
    // A 3 MiB ROM rounds up to 4 MiB and so needs size code 12. A code out of range gives no
    // stated size and fails.
    return stated && *stated == std::bit_ceil(size);
}

SfcCheck check_sfc_rom(std::span<const std::uint8_t> rom) {
    SfcCheck check;
    check.header = find_sfc_header(rom);
    check.size = rom.size();
    check.checksum = compute_sfc_checksum(rom);
    return check;
}

// No score is required here, so a block that find_sfc_header would reject is still reported, and
// checksum_ok() and size_ok() judge it.
SfcCheck check_sfc_rom(std::span<const std::uint8_t> rom, SfcLayout layout) {
    SfcCheck check;
    const std::uint32_t at = sfc_header_rom_offset(layout);
    if (rom.size() >= std::size_t{at} + kSfcHeaderLength) {
        check.header = parse_sfc_header(rom.subspan(at, kSfcHeaderLength), layout);
    }
    check.size = rom.size();
    check.checksum = compute_sfc_checksum(rom);
    return check;
}

}  // namespace cartflash::rom
