// The SNES ROM checks against made-up images: the layout each header is found in, the checksum
// with its rule for sizes that are not a power of two, the size by mirrors, the candidates'
// scores, and where each layout puts ROM bytes on the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "family_rom_images.h"
#include "rom/rom_mirror.h"
#include "rom/sfc_rom.h"

namespace cartflash {
namespace {

using namespace cartflash::rom;
using testing::Image;
using testing::SfcImageOptions;

constexpr std::uint32_t KiB = 1024;
constexpr std::uint32_t MiB = 1024 * KiB;

Image sfc_image(SfcLayout layout, std::uint32_t size, std::uint64_t seed = 1) {
    SfcImageOptions options;
    options.layout = layout;
    options.size = size;
    options.seed = seed;
    std::string error;
    auto image = testing::make_sfc_image(options, error);
    EXPECT_TRUE(image) << error;
    return image.value_or(Image{});
}

struct ImageCase {
    SfcLayout layout;
    std::uint32_t size;
    std::uint8_t size_code;  // the next power of two
};

//  layout              size          size code
constexpr ImageCase kImages[] = {
    {SfcLayout::lorom, 256 * KiB, 0x08}, {SfcLayout::lorom, 3 * MiB, 0x0C},     // 2 MiB + 1 MiB
    {SfcLayout::hirom, 1 * MiB, 0x0A},   {SfcLayout::hirom, 1280 * KiB, 0x0B},  // 1 MiB + 256 KiB
    {SfcLayout::hirom, 4 * MiB, 0x0C},   {SfcLayout::exhirom, 6 * MiB, 0x0D},   // 4 MiB + 2 MiB
};

TEST(SfcRomTest, AMadeUpImageIsFoundInItsLayoutAndPasses) {
    for (const auto& c : kImages) {
        SCOPED_TRACE(std::string(sfc_layout_name(c.layout)) + " " + std::to_string(c.size));
        const Image image = sfc_image(c.layout, c.size);
        const SfcCheck check = check_sfc_rom(image);
        ASSERT_TRUE(check.header);
        EXPECT_EQ(check.header->place, c.layout);
        EXPECT_EQ(check.header->map_mode_layout(), c.layout);
        EXPECT_EQ(check.header->rom_size_code, c.size_code);
        EXPECT_EQ(check.header->title, "MADE UP");
        EXPECT_GE(check.header->reset_vector, kSfcLowestResetVector);
        EXPECT_TRUE(check.checksum_ok());
        EXPECT_TRUE(check.size_ok());
    }
}

TEST(SfcRomTest, TheChecksumIsTheSumOfWhatTheBusShowsUpToThePowerOfTwo) {
    for (const auto& c : kImages) {
        SCOPED_TRACE(c.size);
        const Image image = sfc_image(c.layout, c.size);
        const Image shown = testing::sfc_mirrored(image, std::bit_ceil(c.size));
        const auto sum = std::accumulate(shown.begin(), shown.end(), std::uint32_t{0});
        EXPECT_EQ(compute_sfc_checksum(image), static_cast<std::uint16_t>(sum));
    }
}

TEST(SfcRomTest, AChangedByteIsCaught) {
    struct Case {
        const char* what;
        SfcLayout layout;
        std::uint32_t size;
        std::uint32_t offset;
    };
    //  what                            layout              size      offset
    const Case cases[] = {
        {"LoROM first byte", SfcLayout::lorom, 256 * KiB, 0},
        {"LoROM title", SfcLayout::lorom, 256 * KiB, 0x7FC0},
        {"LoROM last byte", SfcLayout::lorom, 256 * KiB, 256 * KiB - 1},
        {"remainder, counted twice", SfcLayout::lorom, 3 * MiB, 2 * MiB + 5},
        {"HiROM ROM size byte", SfcLayout::hirom, 1 * MiB, 0xFFC0 + kSfcRomSizeField},
        {"HiROM bank 0x0F", SfcLayout::hirom, 1 * MiB, 0xF1234},
        {"ExHiROM upper part", SfcLayout::exhirom, 6 * MiB, 5 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image image = sfc_image(c.layout, c.size);
        image[c.offset] ^= 0x01;
        const SfcCheck check = check_sfc_rom(image);
        ASSERT_TRUE(check.header);
        EXPECT_EQ(check.header->place, c.layout);
        EXPECT_FALSE(check.checksum_ok());
    }
    // A stored checksum changed together with its complement still disagrees with the sum.
    Image image = sfc_image(SfcLayout::hirom, 1 * MiB);
    const std::uint32_t at = sfc_header_rom_offset(SfcLayout::hirom);
    const std::uint16_t other = get_le16(&image[at + kSfcChecksumField]) + 1;
    put_le16(&image[at + kSfcChecksumField], other);
    put_le16(&image[at + kSfcComplementField], static_cast<std::uint16_t>(~other));
    const SfcCheck check = check_sfc_rom(image);
    ASSERT_TRUE(check.header);
    EXPECT_TRUE(check.header->checksum_pair_ok());
    EXPECT_FALSE(check.checksum_ok());
}

// A 64-byte candidate with the three signs chosen.
SfcHeader candidate(SfcLayout place, bool pair, std::uint8_t map_mode, std::uint16_t vector) {
    Image block(kSfcHeaderLength, 0);
    block[kSfcMapModeField] = map_mode;
    put_le16(&block[kSfcChecksumField], 0x1234);
    put_le16(&block[kSfcComplementField], pair ? 0xEDCB : 0x0000);
    put_le16(&block[kSfcResetVectorField], vector);
    return *parse_sfc_header(block, place);
}

TEST(SfcRomTest, TheBestScoringCandidateIsChosen) {
    const auto lo = SfcLayout::lorom;
    const auto hi = SfcLayout::hirom;
    const auto ex = SfcLayout::exhirom;
    struct Case {
        const char* what;
        std::vector<SfcHeader> candidates;
        std::optional<SfcLayout> chosen;
    };
    const Case cases[] = {
        // A HiROM cartridge shows its header at the LoROM place too (banks 0x80..0xBF mirror
        // the upper halves), map byte and all: the map byte decides.
        {"HiROM seen through the LoROM place",
         {candidate(lo, true, 0x21, 0x8000), candidate(hi, true, 0x21, 0x8000),
          candidate(ex, true, 0x21, 0x8000)},
         hi},
        {"LoROM with random bytes elsewhere",
         {candidate(lo, true, 0x30, 0x8123), candidate(hi, false, 0x07, 0x9000)},
         lo},
        {"a broken pair loses to a whole one",
         {candidate(lo, false, 0x20, 0x8000), candidate(hi, true, 0x00, 0x0000)},
         hi},
        {"ExHiROM", {candidate(hi, false, 0x4C, 0xC000), candidate(ex, true, 0x35, 0xFF00)}, ex},
        {"a tie goes to the earlier place",
         {candidate(lo, true, 0x00, 0x8000), candidate(hi, true, 0x00, 0x8000)},
         lo},
        {"a reset vector alone is no header",
         {candidate(lo, false, 0x00, 0x8000), candidate(hi, false, 0x00, 0xFFFF)},
         std::nullopt},
        {"none", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto chosen = choose_sfc_header(c.candidates);
        ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
        if (chosen) {
            EXPECT_EQ(chosen->place, *c.chosen);
        }
    }
    EXPECT_EQ(candidate(hi, true, 0x31, 0x8000).score(),
              kSfcScoreChecksumPair + kSfcScoreMapMode + kSfcScoreResetVector);
}

struct BusCase {
    SfcLayout layout;
    std::uint32_t rom_offset;
    std::optional<std::uint32_t> bus_address;
    std::uint32_t run;
};

TEST(SfcRomTest, EachLayoutPutsRomBytesAtItsBusAddresses) {
    const auto lo = SfcLayout::lorom;
    const auto hi = SfcLayout::hirom;
    const auto ex = SfcLayout::exhirom;
    //  layout  ROM offset   bus address    run
    const BusCase cases[] = {
        {lo, 0x000000, 0x808000, 0x8000},   {lo, 0x007FC0, 0x80FFC0, 0x40},
        {lo, 0x008000, 0x818000, 0x8000},   {lo, 0x3FFFFF, 0xFFFFFF, 1},
        {lo, 0x400000, std::nullopt, 0},    {hi, 0x000000, 0xC00000, 0x400000},
        {hi, 0x00FFC0, 0xC0FFC0, 0x3F0040}, {hi, 0x3FFFFF, 0xFFFFFF, 1},
        {hi, 0x400000, std::nullopt, 0},    {ex, 0x000000, 0xC00000, 0x400000},
        {ex, 0x3FFFF0, 0xFFFFF0, 0x10},     {ex, 0x400000, 0x400000, 0x3E0000},
        {ex, 0x40FFC0, 0x40FFC0, 0x3D0040}, {ex, 0x7DFFFF, 0x7DFFFF, 1},
        {ex, 0x7E0000, std::nullopt, 0},   // under work RAM
        {ex, 0x7E8000, 0x3E8000, 0x8000},  // its upper half, in bank 0x3E
        {ex, 0x7FFFFF, 0x3FFFFF, 1},        {ex, 0x800000, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(sfc_layout_name(c.layout)) + " " + std::to_string(c.rom_offset));
        EXPECT_EQ(sfc_bus_address(c.layout, c.rom_offset), c.bus_address);
        EXPECT_EQ(sfc_bus_run(c.layout, c.rom_offset), c.run);
        if (c.bus_address) {
            EXPECT_EQ(sfc_rom_offset(c.layout, *c.bus_address), c.rom_offset);
        }
    }
}

TEST(SfcRomTest, TheResetVectorAndTheMirrorsShowTheSameRomBytes) {
    // The console reads its reset vector at 0x00FFFC: the header's vector field in every layout.
    for (const SfcLayout layout : {SfcLayout::lorom, SfcLayout::hirom, SfcLayout::exhirom}) {
        SCOPED_TRACE(sfc_layout_name(layout));
        EXPECT_EQ(sfc_rom_offset(layout, 0x00FFFC),
                  sfc_header_rom_offset(layout) + kSfcResetVectorField);
        EXPECT_FALSE(sfc_rom_offset(layout, 0x7E8000));  // work RAM
        EXPECT_FALSE(sfc_rom_offset(layout, 0x002000));  // the system area's lower half
    }
    //  layout               bus address  ROM offset
    const std::tuple<SfcLayout, std::uint32_t, std::optional<std::uint32_t>> mirrors[] = {
        {SfcLayout::lorom, 0x018000, 0x008000},  // bank 0x01 shows bank 0x81
        {SfcLayout::lorom, 0xC0FFC0, 0x207FC0},   {SfcLayout::lorom, 0xC01234, std::nullopt},
        {SfcLayout::hirom, 0x80FFC0, 0x00FFC0},  // the HiROM header at the LoROM place
        {SfcLayout::hirom, 0x401234, 0x001234},   {SfcLayout::exhirom, 0x80FFC0, 0x00FFC0},
        {SfcLayout::exhirom, 0x00FFC0, 0x40FFC0},
    };
    for (const auto& [layout, bus, offset] : mirrors) {
        EXPECT_EQ(sfc_rom_offset(layout, bus), offset) << sfc_layout_name(layout) << " " << bus;
    }
}

TEST(SfcRomTest, TheSizeIsFoundByMirroringFromTheHeadersSize) {
    struct Case {
        const char* what;
        std::uint32_t size;   // of the ROM
        std::uint32_t space;  // read through the bus (the header's size)
    };
    //  what                              ROM         read
    const Case cases[] = {
        {"a power of two", 4 * MiB, 4 * MiB},
        {"3 MiB", 3 * MiB, 4 * MiB},
        {"1.25 MiB", 1280 * KiB, 2 * MiB},
        {"1.5 MiB", 1536 * KiB, 2 * MiB},
        {"6 MiB", 6 * MiB, 8 * MiB},
        {"half of what the header says", 1 * MiB, 4 * MiB},
        {"the smallest block", 32 * KiB, 32 * KiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SfcLayout layout = c.size > 4 * MiB ? SfcLayout::exhirom : SfcLayout::lorom;
        const Image image = sfc_image(layout, c.size);
        EXPECT_EQ(find_sfc_rom_size(testing::sfc_mirrored(image, c.space)), c.size);
    }
    // Blank fill is no mirror: a ROM padded with 0xFF keeps its size.
    Image padded = sfc_image(SfcLayout::lorom, 4 * MiB);
    std::fill(padded.begin() + 2 * MiB, padded.end(), 0xFF);
    EXPECT_EQ(find_sfc_rom_size(padded), 4 * MiB);
    // A read of no power-of-two length is taken as it is.
    EXPECT_EQ(find_sfc_rom_size(Image(3 * MiB)), 3 * MiB);
}

TEST(SfcRomTest, MirroredOffsetsRepeatTheRemainder) {
    //  size            offset            shows
    const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> cases[] = {
        {4 * MiB, 5 * MiB, 1 * MiB},
        {3 * MiB, 2 * MiB + 7, 2 * MiB + 7},
        {3 * MiB, 3 * MiB + 7, 2 * MiB + 7},
        {3 * MiB, 4 * MiB + 7, 7},
        {1280 * KiB, 1 * MiB + 256 * KiB + 3, 1 * MiB + 3},
        {1280 * KiB, 2 * MiB - 1, 1280 * KiB - 1},
        {3584 * KiB, 3 * MiB + 512 * KiB + 1, 3 * MiB + 1},  // 2 + 1 + 0.5 MiB
        {3584 * KiB, 4 * MiB - 1, 3584 * KiB - 1},
    };
    for (const auto& [size, offset, shows] : cases) {
        EXPECT_EQ(mirrored_offset(size, offset), shows) << size << " " << offset;
    }
}

// A cartridge on the SNES bus as the emulated cartridge serves one: the image's bytes where its
// layout puts ROM, mirrored by its size, and open bus (0xFF here) elsewhere; every read kept.
struct CartridgeBus {
    const Image& image;
    SfcLayout layout;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;  // bus address, length
    std::optional<std::size_t> failing_read;

    bool operator()(std::uint32_t bus, std::span<std::uint8_t> buffer) {
        if (failing_read == reads.size()) {
            return false;
        }
        reads.emplace_back(bus, static_cast<std::uint32_t>(buffer.size()));
        const auto size = static_cast<std::uint32_t>(image.size());
        for (std::uint32_t i = 0; i < buffer.size(); ++i) {
            const auto offset = sfc_rom_offset(layout, bus + i);
            buffer[i] = offset ? image[mirrored_offset(size, *offset)] : 0xFF;
        }
        return true;
    }
};

TEST(SfcRomTest, ADumpThroughTheBusFindsTheHeaderTheSizeAndTheImage) {
    constexpr std::uint32_t kChunk = 64 * KiB;
    for (const auto& c : kImages) {
        SCOPED_TRACE(std::string(sfc_layout_name(c.layout)) + " " + std::to_string(c.size));
        const Image image = sfc_image(c.layout, c.size);
        CartridgeBus bus{image, c.layout, {}, {}};
        const auto read = [&bus](std::uint32_t at, std::span<std::uint8_t> buffer) {
            return bus(at, buffer);
        };
        const SfcBusHeader found = read_sfc_header(read);
        ASSERT_TRUE(found.read_ok);
        ASSERT_TRUE(found.header);
        EXPECT_EQ(found.header->place, c.layout);
        ASSERT_TRUE(found.header->rom_size());
        const std::uint32_t stated = *found.header->rom_size();
        Image shown(std::min(stated, sfc_rom_reach(c.layout)));
        ASSERT_TRUE(read_sfc_rom(c.layout, 0, shown, kChunk, read));
        const std::uint32_t size = find_sfc_rom_size(shown, stated);
        EXPECT_EQ(size, c.size);
        shown.resize(size);
        EXPECT_TRUE(shown == image);
        EXPECT_TRUE(check_sfc_rom(shown).ok());
        // Each read stays within a bank's ROM: 32 KiB halves in LoROM, whole banks otherwise.
        const std::uint32_t bank_bytes = c.layout == SfcLayout::lorom ? 32 * KiB : 64 * KiB;
        for (const auto& [at, length] : std::span(bus.reads).subspan(3)) {
            EXPECT_LE(length, kChunk);
            EXPECT_LE(at % bank_bytes + length, bank_bytes) << at;
        }
    }
}

TEST(SfcRomTest, AFailedBusReadFailsTheDump) {
    const Image image = sfc_image(SfcLayout::hirom, 1 * MiB);
    for (const std::size_t failing : {0u, 2u}) {
        CartridgeBus bus{image, SfcLayout::hirom, {}, failing};
        EXPECT_FALSE(read_sfc_header(std::ref(bus)).read_ok);
    }
    CartridgeBus bus{image, SfcLayout::hirom, {}, 5};
    Image shown(1 * MiB);
    EXPECT_FALSE(read_sfc_rom(SfcLayout::hirom, 0, shown, 64 * KiB, std::ref(bus)));
    EXPECT_EQ(bus.reads.size(), 5u);  // nothing read after the failure
    // Beyond a layout's reach there is no bus address to read.
    CartridgeBus far{image, SfcLayout::lorom, {}, {}};
    Image too_long(4 * MiB + 1);
    EXPECT_FALSE(read_sfc_rom(SfcLayout::lorom, 0, too_long, 64 * KiB, std::ref(far)));
}

TEST(SfcRomTest, ShortImagesHaveNoHeader) {
    EXPECT_FALSE(find_sfc_header(Image(0x7FFF)));
    EXPECT_FALSE(check_sfc_rom(Image{}).ok());
    EXPECT_FALSE(parse_sfc_header(Image(kSfcHeaderLength - 1), SfcLayout::lorom));
    // Zeros everywhere score nothing.
    EXPECT_FALSE(find_sfc_header(Image(1 * MiB, 0)));
}

}  // namespace
}  // namespace cartflash
