// The Game Boy header check against made-up images: what a good dump shows, which check each
// changed byte trips, the checksums' own arithmetic, the size codes and the overdump test.
#include <gtest/gtest.h>

#include <string>

#include "family_rom_images.h"
#include "rom/gbx_rom.h"

namespace cartflash {
namespace {

using namespace cartflash::rom;
using testing::GbxImageOptions;
using testing::Image;

Image gbx_image(const GbxImageOptions& options) {
    std::string error;
    auto image = testing::make_gbx_image(options, error);
    EXPECT_TRUE(image) << error;
    return image.value_or(Image{});
}

struct GoodImageCase {
    std::uint32_t size;
    std::uint8_t cgb_flag;
    const char* title;
    const char* extension;
};

TEST(GbxRomTest, AMadeUpImagePassesEveryCheck) {
    //  size         CGB flag  title               extension
    const GoodImageCase cases[] = {
        {32 * 1024, 0x00, "MADE UP", "gb"},
        {1024 * 1024, 0x80, "COLOUR TOO", "gbc"},
        {2 * 1024 * 1024, 0xC0, "COLOUR ONLY", "gbc"},
        {8 * 1024 * 1024, 0x00, "SIXTEEN CHARS ok", "gb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        GbxImageOptions options;
        options.size = c.size;
        options.cgb_flag = c.cgb_flag;
        options.title = c.title;
        const Image image = gbx_image(options);
        const GbxCheck check = check_gbx_rom(image);
        ASSERT_TRUE(check.header);
        EXPECT_TRUE(check.header->logo_ok());
        EXPECT_TRUE(check.header_checksum_ok());
        EXPECT_TRUE(check.global_checksum_ok());
        EXPECT_TRUE(check.size_ok());
        EXPECT_TRUE(check.ok());
        EXPECT_EQ(check.header->title, c.title);
        EXPECT_STREQ(check.header->extension(), c.extension);
        EXPECT_EQ(check.header->rom_size(), c.size);
        EXPECT_STREQ(gbx_cartridge_type_name(check.header->cartridge_type), "MBC1");
    }
}

struct ChangedByteCase {
    const char* what;
    std::uint32_t offset;
    bool logo_ok;
    bool header_checksum_ok;
    bool global_checksum_ok;
};

TEST(GbxRomTest, AChangedByteIsCaughtByTheChecksThatCoverIt) {
    // The global checksum covers every byte but its own two; the header checksum only
    // 0x134..0x14C (and its own byte at 0x14D).
    //  what                 offset   logo   header  global
    const ChangedByteCase cases[] = {
        {"entry point", 0x101, true, true, false},
        {"logo", 0x11C, false, true, false},
        {"title", 0x134, true, false, false},
        {"ROM size code", 0x148, true, false, false},
        {"version", 0x14C, true, false, false},
        {"header checksum", 0x14D, true, false, false},
        {"global checksum", 0x14E, true, true, false},
        {"bank 1", 0x4000, true, true, false},
        {"last byte", 0x3FFFF, true, true, false},
    };
    GbxImageOptions options;
    options.size = 256 * 1024;
    const Image good = gbx_image(options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image image = good;
        image[c.offset] ^= 0x01;
        const GbxCheck check = check_gbx_rom(image);
        ASSERT_TRUE(check.header);
        EXPECT_EQ(check.header->logo_ok(), c.logo_ok);
        EXPECT_EQ(check.header_checksum_ok(), c.header_checksum_ok);
        EXPECT_EQ(check.global_checksum_ok(), c.global_checksum_ok);
        EXPECT_FALSE(check.ok());
    }
}

TEST(GbxRomTest, TheChecksumsFollowTheirArithmetic) {
    // 25 zero bytes: x = x - 0 - 1 twenty-five times is -25, kept to 8 bits.
    Image zeros(kGbxHeaderEnd, 0x00);
    EXPECT_EQ(compute_gbx_header_checksum(zeros), 0xE7);
    // Every byte 1, and the stored checksum's two bytes left out of the sum.
    Image ones(32 * 1024, 0x01);
    EXPECT_EQ(compute_gbx_global_checksum(ones), 32 * 1024 - 2);
    // The sum keeps 16 bits: 0x10000 bytes of 0xFF are 0xFF0000 less two bytes' worth.
    Image full(64 * 1024, 0xFF);
    EXPECT_EQ(compute_gbx_global_checksum(full), static_cast<std::uint16_t>(0xFF0000 - 2 * 0xFF));
}

TEST(GbxRomTest, TheTitleEndsAtItsZeroAndLeavesTheCgbFlagOut) {
    struct Case {
        const char* bytes;  // 16 bytes from 0x134
        const char* title;
    };
    const Case cases[] = {
        {"TETRIX\0\0\0\0\0\0\0\0\0\0", "TETRIX"},   {"SPACED OUT      ", "SPACED OUT"},
        {"FIFTEEN LETTERS\x80", "FIFTEEN LETTERS"},  // CGB flag: not a title byte
        {"ALL SIXTEEN HERE", "ALL SIXTEEN HERE"},   {"TAB\tAND\x7F\0\0\0\0\0\0\0", "TAB?AND?"},
    };
    for (const auto& c : cases) {
        Image image(kGbxHeaderEnd, 0);
        std::copy_n(c.bytes, kGbxTitleLength, image.begin() + kGbxTitleStart);
        const auto header = parse_gbx_header(image);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->title, c.title);
    }
}

TEST(GbxRomTest, SizeCodesAndShortRoms) {
    GbxHeader header;
    //   code  bytes
    const std::pair<std::uint8_t, std::optional<std::uint32_t>> rom_sizes[] = {
        {0, 32 * 1024},       {1, 64 * 1024},    {5, 1024 * 1024},
        {8, 8 * 1024 * 1024}, {9, std::nullopt}, {0x52, std::nullopt},
    };
    for (const auto& [code, bytes] : rom_sizes) {
        header.rom_size_code = code;
        EXPECT_EQ(header.rom_size(), bytes) << int{code};
    }
    const std::pair<std::uint8_t, std::optional<std::uint32_t>> ram_sizes[] = {
        {0, 0}, {2, 8 * 1024}, {3, 32 * 1024}, {4, 128 * 1024}, {5, 64 * 1024}, {6, std::nullopt},
    };
    for (const auto& [code, bytes] : ram_sizes) {
        header.ram_size_code = code;
        EXPECT_EQ(header.ram_size(), bytes) << int{code};
    }
    EXPECT_EQ(gbx_cartridge_type_name(0x13), std::string("MBC3+RAM+BATTERY"));
    EXPECT_EQ(gbx_cartridge_type_name(0x04), nullptr);
    EXPECT_FALSE(parse_gbx_header(Image(kGbxHeaderEnd - 1)));
    EXPECT_FALSE(check_gbx_rom(Image(kGbxHeaderEnd - 1)).ok());
}

TEST(GbxRomTest, TheOverdumpTestConfirmsTheHeadersSize) {
    GbxImageOptions options;
    options.size = 128 * 1024;
    const Image image = gbx_image(options);
    Image twice = image;
    twice.insert(twice.end(), image.begin(), image.end());
    EXPECT_TRUE(gbx_size_confirmed(twice));
    // Read twice as far, the image is its own overdump: right checksums, wrong size.
    EXPECT_FALSE(check_gbx_rom(twice).size_ok());
    options.size = 256 * 1024;
    const Image larger = gbx_image(options);
    EXPECT_FALSE(gbx_size_confirmed(larger));
}

}  // namespace
}  // namespace cartflash
