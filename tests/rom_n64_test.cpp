// The N64 ROM checks a backup relies on: the CIC recognised from the boot code, CRC1/CRC2 with
// each CIC's seed and variant, a changed byte caught, an unknown CIC never guessed, the header
// fields, the byte orders of ROM files, the floating bus and the size probe.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "make_rom.h"
#include "rom/n64_rom.h"

namespace cartflash::rom {
namespace {

constexpr std::uint32_t kRomBase = 0x10000000;
constexpr std::uint32_t kMiB = 1u << 20;

// Made-up ROMs of the smallest size the checksum needs, one per CIC and seed, made once.
const std::vector<std::uint8_t>& made_rom(Cic cic, std::uint64_t seed = 1) {
    static std::map<std::pair<Cic, std::uint64_t>, std::vector<std::uint8_t>> made;
    auto& rom = made[{cic, seed}];
    if (rom.empty()) {
        makerom::RomOptions options;
        options.size = kN64CheckedLength;
        options.cic = cic;
        options.title = "MADE UP";
        options.seed = seed;
        std::string error;
        rom = makerom::make_rom(options, error).value();
    }
    return rom;
}

constexpr Cic kKnownCics[] = {Cic::cic6101, Cic::cic6102, Cic::cic6103, Cic::cic6105, Cic::cic6106};

TEST(N64Check, EveryCicIsRecognisedAndItsChecksumMatches) {
    for (const Cic cic : kKnownCics) {
        for (const std::uint64_t seed : {1, 2, 77}) {
            SCOPED_TRACE(std::string(cic_name(cic)) + " seed " + std::to_string(seed));
            const N64Check check = check_n64_rom(made_rom(cic, seed));
            ASSERT_TRUE(check.header.has_value());
            EXPECT_TRUE(check.header->magic_ok());
            EXPECT_EQ(check.cic, cic);
            ASSERT_TRUE(check.computed.has_value());
            EXPECT_TRUE(check.checksum_ok());
        }
    }
}

// The checksum itself, against values an independent model of the boot code's loop computed
// for this buffer (bytes from a 32-bit LCG, x = x * 1664525 + 1013904223, top byte each).
// 6101 and 6102 share their seed and variant.
TEST(N64Check, ChecksumOfEachCicsSeedAndVariant) {
    std::vector<std::uint8_t> rom(kN64CheckedLength);
    std::uint32_t state = 1;
    for (std::uint8_t& byte : rom) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    struct Case {
        Cic cic;
        N64Checksum expected;
    };
    const Case cases[] = {
        // cic         CRC1        CRC2
        {Cic::cic6101, {0x3B336CBA, 0xE6C02C58}}, {Cic::cic6102, {0x3B336CBA, 0xE6C02C58}},
        {Cic::cic6103, {0x70716ABD, 0x0C930A7E}}, {Cic::cic6105, {0x22DF855C, 0x83E1A237}},
        {Cic::cic6106, {0x76E88DF3, 0xD0EDDB68}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(cic_name(c.cic));
        EXPECT_EQ(compute_n64_checksum(rom, c.cic), c.expected);
    }
}

TEST(N64Check, AChangedByteIsCaughtWhereTheBootCodeChecks) {
    struct Case {
        std::uint32_t offset;
        bool checksum_ok;
        Cic cic;
        const char* where;
    };
    const Case cases[] = {
        {kN64ChecksumStart, false, Cic::cic6102, "first checked byte"},
        {kN64ChecksumStart + 3, false, Cic::cic6102, "low byte of the first word"},
        {kN64ChecksumStart + kN64ChecksumLength / 2, false, Cic::cic6102, "middle"},
        {kN64CheckedLength - 1, false, Cic::cic6102, "last checked byte"},
        {kN64Crc1Offset, false, Cic::cic6102, "CRC1 in the header"},
        {kN64Crc2Offset + 3, false, Cic::cic6102, "CRC2 in the header"},
        // The boot code is checked by its CRC32: changed, no CIC is recognised, nothing checked.
        {0x800, false, Cic::unknown, "boot code"},
        // The title is in no checked range: the header check can't see it (the hashes do).
        {kN64TitleOffset, true, Cic::cic6102, "title"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        std::vector<std::uint8_t> rom = made_rom(Cic::cic6102);
        rom[c.offset] ^= 0x01;
        const N64Check check = check_n64_rom(rom);
        EXPECT_EQ(check.cic, c.cic);
        EXPECT_EQ(check.checksum_ok(), c.checksum_ok);
    }
    // 6105 folds boot code bytes into its sum: a change there shows as an unknown boot code.
    std::vector<std::uint8_t> rom6105 = made_rom(Cic::cic6105);
    rom6105[0x760] ^= 0x80;
    EXPECT_EQ(check_n64_rom(rom6105).cic, Cic::unknown);
}

TEST(N64Check, AnUnknownCicIsNotChecked) {
    const N64Check check = check_n64_rom(made_rom(Cic::unknown));
    ASSERT_TRUE(check.header.has_value());
    EXPECT_TRUE(check.header->magic_ok());
    EXPECT_EQ(check.cic, Cic::unknown);
    EXPECT_STREQ(cic_name(check.cic), "unknown");
    EXPECT_FALSE(check.computed.has_value());
    EXPECT_FALSE(check.checksum_ok());
    EXPECT_FALSE(compute_n64_checksum(made_rom(Cic::cic6102), Cic::unknown).has_value());
}

TEST(N64Check, ShortInputsSayWhatCanNotBeKnown) {
    const std::vector<std::uint8_t>& rom = made_rom(Cic::cic6103);
    const std::span<const std::uint8_t> all(rom);
    EXPECT_FALSE(parse_n64_header(all.first(kN64HeaderLength - 1)).has_value());
    EXPECT_TRUE(parse_n64_header(all.first(kN64HeaderLength)).has_value());
    EXPECT_EQ(identify_cic(all.first(kN64BootCodeEnd - 1)), Cic::unknown);
    EXPECT_EQ(identify_cic(all.first(kN64BootCodeEnd)), Cic::cic6103);
    EXPECT_FALSE(compute_n64_checksum(all.first(kN64CheckedLength - 4), Cic::cic6103));
    const N64Check check = check_n64_rom(all.first(kN64CheckedLength - 4));
    EXPECT_EQ(check.cic, Cic::cic6103);
    EXPECT_FALSE(check.checksum_ok());
}

TEST(N64Header, FieldsAsTheHeaderHoldsThem) {
    std::vector<std::uint8_t> rom(kN64HeaderLength, 0);
    const std::uint8_t fields[] = {0x80, 0x37, 0x12, 0x40, 0,    0,    0,    0x0F,
                                   0x80, 0x00, 0x04, 0x00, 0,    0,    0x14, 0x4C,
                                   0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    std::copy(std::begin(fields), std::end(fields), rom.begin());
    struct Case {
        std::string title_bytes;  // 20 bytes at 0x20
        std::string title;
    };
    const Case cases[] = {
        {"SPACE PADDED        ", "SPACE PADDED"},
        {std::string("ZERO PADDED\0\0\0\0\0\0\0\0\0", 20), "ZERO PADDED"},
        {std::string("  LEAD\0AFTER ZERO   ", 20), "  LEAD"},
        {"K\x83\x5E\x83J\x83i TITLE    ", "K?^?J?i TITLE"},  // Shift JIS
        {"TWENTY CHARACTERS!!!", "TWENTY CHARACTERS!!!"},
        {std::string(20, ' '), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::string title_bytes = c.title_bytes;
        title_bytes.resize(kN64TitleLength, ' ');
        std::copy(title_bytes.begin(), title_bytes.end(), rom.begin() + kN64TitleOffset);
        rom[0x3B] = 'N';
        rom[0x3C] = 'Q';
        rom[0x3D] = 0x01;
        rom[0x3E] = 'P';
        rom[0x3F] = 2;
        const std::optional<N64Header> header = parse_n64_header(rom);
        ASSERT_TRUE(header.has_value());
        EXPECT_TRUE(header->magic_ok());
        EXPECT_EQ(header->boot_address, 0x80000400u);
        EXPECT_EQ(header->crc1, 0x12345678u);
        EXPECT_EQ(header->crc2, 0x9ABCDEF0u);
        EXPECT_EQ(header->title, c.title);
        EXPECT_EQ(header->game_code, "NQ?P");
        EXPECT_EQ(header->version, 2);
    }
    // A byte-swapped file's first word is not the magic.
    std::swap(rom[0], rom[1]);
    EXPECT_FALSE(parse_n64_header(rom)->magic_ok());
}

TEST(N64ByteOrder, NamesAndConversions) {
    for (const ByteOrder order : {ByteOrder::z64, ByteOrder::v64, ByteOrder::n64}) {
        EXPECT_EQ(byte_order_from_name(byte_order_name(order)), order);
    }
    for (const char* bad : {"", "Z64", "rom", "z64 ", "bin"}) {
        EXPECT_FALSE(byte_order_from_name(bad).has_value()) << bad;
    }
    struct Case {
        ByteOrder to;
        std::string expected;
    };
    // Two whole words and a partial one, which stays as it is.
    const Case cases[] = {
        {ByteOrder::z64, "ABCDEFGHij"},
        {ByteOrder::v64, "BADCFEHGij"},
        {ByteOrder::n64, "DCBAHGFEij"},
    };
    for (const Case& c : cases) {
        std::string data = "ABCDEFGHij";
        convert_from_z64(std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size()),
                         c.to);
        EXPECT_EQ(data, c.expected) << byte_order_name(c.to);
    }
}

TEST(N64Bus, FloatingBusIsEachWordsOwnAddress) {
    struct Case {
        std::uint32_t address;
        std::vector<std::uint8_t> data;
        bool floating;
    };
    const Case cases[] = {
        {0x10400000, {0x00, 0x00, 0x00, 0x02, 0x00, 0x04, 0x00, 0x06}, true},
        {0x10401230, {0x12, 0x30, 0x12, 0x32}, true},
        {0x1040FFFC, {0xFF, 0xFC, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x02}, true},  // low 16 bits wrap
        {0x10401231, {0x30, 0x12, 0x32}, true},                                // odd start
        {0x10400000, {0x00, 0x00, 0x00, 0x02, 0x00, 0x05}, false},
        {0x10400000, {0x00, 0x00, 0x02, 0x00}, false},  // little-endian words are not it
        {0x10400000, {0xFF, 0xFF, 0xFF, 0xFF}, false},
        {0x10400000, {}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_floating_bus(c.address, c.data), c.floating) << std::hex << c.address;
    }
}

// A cartridge on the bus: `size` bytes of ROM, then floating bus or the ROM again.
struct FakeCartridge {
    std::uint32_t size = 0;
    bool mirrors = false;
    int fail_at_read = -1;  // this read (from 0) fails
    int reads = 0;

    static std::uint8_t rom_byte(std::uint32_t offset) {
        return static_cast<std::uint8_t>((offset * 2654435761u) >> 24);
    }

    bool read(std::uint32_t offset, std::span<std::uint8_t> buffer) {
        if (reads++ == fail_at_read) {
            return false;
        }
        for (std::size_t k = 0; k < buffer.size(); ++k) {
            const std::uint32_t at = offset + static_cast<std::uint32_t>(k);
            const std::uint32_t address = kRomBase + at;
            if (size != 0 && (at < size || mirrors)) {
                buffer[k] = rom_byte(at % size);
            } else {
                const std::uint32_t word = address & 0xFFFE;
                buffer[k] = static_cast<std::uint8_t>(address % 2 == 0 ? word >> 8 : word);
            }
        }
        return true;
    }
};

std::optional<std::uint32_t> probe(FakeCartridge& cartridge, std::uint32_t chunk = 512) {
    return probe_n64_rom_size(kRomBase, chunk,
                              [&](std::uint32_t offset, std::span<std::uint8_t> buffer) {
                                  return cartridge.read(offset, buffer);
                              });
}

TEST(N64Bus, SizeProbeFindsEveryCartridgeSize) {
    for (const std::uint32_t size : kN64RomSizes) {
        for (const bool mirrors : {false, true}) {
            for (const std::uint32_t chunk : {2u, 512u, 65536u}) {
                SCOPED_TRACE(std::to_string(size / kMiB) + " MiB" + (mirrors ? " mirrored" : "") +
                             ", chunk " + std::to_string(chunk));
                FakeCartridge cartridge{size, mirrors};
                EXPECT_EQ(probe(cartridge, chunk), size);
            }
        }
    }
}

TEST(N64Bus, SizeProbeEdges) {
    // No cartridge: the bus floats from the start.
    FakeCartridge none{0, false};
    EXPECT_EQ(probe(none), 0u);
    // Data at every probe: the largest size there is.
    FakeCartridge huge{128 * kMiB, false};
    EXPECT_EQ(probe(huge), 64 * kMiB);
    // An odd size reads as the next size up that floats.
    FakeCartridge odd{6 * kMiB, false};
    EXPECT_EQ(probe(odd), 8 * kMiB);
    // Any failed read ends the probe without a size.
    for (int failing = 0; failing < 3; ++failing) {
        FakeCartridge flaky{16 * kMiB, false, failing};
        EXPECT_FALSE(probe(flaky).has_value()) << "read " << failing;
    }
}

}  // namespace
}  // namespace cartflash::rom
