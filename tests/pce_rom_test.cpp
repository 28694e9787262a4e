// HuCard sizes by their mirrors: every size a card comes in is found from its 1 MiB address
// space, and its file (two pieces for 384 KiB) is the image itself.
#include <gtest/gtest.h>

#include <string>

#include "family_rom_images.h"
#include "rom/pce_rom.h"

namespace cartflash {
namespace {

using namespace cartflash::rom;
using testing::Image;

constexpr std::uint32_t KiB = 1024;

Image pce_image(std::uint32_t size, std::uint64_t seed = 7) {
    std::string error;
    auto image = testing::make_pce_image(size, seed, error);
    EXPECT_TRUE(image) << error;
    return image.value_or(Image{});
}

// The file as the dump assembles it from the pieces of the address space.
Image file_from(std::span<const std::uint8_t> space, std::uint32_t size) {
    Image file;
    for (const PcePiece& piece : pce_file_pieces(size)) {
        file.insert(file.end(), space.begin() + piece.address,
                    space.begin() + piece.address + piece.length);
    }
    return file;
}

TEST(PceRomTest, EverySizeIsFoundAndItsFileIsTheImage) {
    for (const std::uint32_t size : kPceRomSizes) {
        SCOPED_TRACE(size / KiB);
        const Image image = pce_image(size);
        const Image space = testing::pce_address_space(image);
        EXPECT_EQ(find_pce_rom_size(space), size);
        EXPECT_EQ(file_from(space, size), image);
    }
}

TEST(PceRomTest, The384KiBCardMirrorsItsTwoPartsSeparately) {
    //  address    file offset
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0x00000, 0x00000}, {0x3FFFF, 0x3FFFF}, {0x40000, 0x00000}, {0x7FFFF, 0x3FFFF},
        {0x80000, 0x40000}, {0x9FFFF, 0x5FFFF}, {0xA0000, 0x40000}, {0xFFFFF, 0x5FFFF},
    };
    for (const auto& [address, offset] : cases) {
        EXPECT_EQ(pce_file_offset(384 * KiB, address), offset) << address;
    }
    const auto pieces = pce_file_pieces(384 * KiB);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].address, 0u);
    EXPECT_EQ(pieces[0].length, 256 * KiB);
    EXPECT_EQ(pieces[1].address, 512 * KiB);
    EXPECT_EQ(pieces[1].length, 128 * KiB);
    // 768 KiB: its 256 KiB part twice over the upper half.
    EXPECT_EQ(pce_file_offset(768 * KiB, 0xC0000), 0x80000u);
    EXPECT_EQ(pce_file_offset(768 * KiB, 0x7FFFF), 0x7FFFFu);
}

TEST(PceRomTest, ContentsDecideWhereTheyRepeat) {
    // A card whose two halves happen to be equal reads as the smaller card; so does blank fill.
    Image twice = pce_image(512 * KiB);
    std::copy(twice.begin(), twice.begin() + 256 * KiB, twice.begin() + 256 * KiB);
    EXPECT_EQ(find_pce_rom_size(testing::pce_address_space(twice)), 256 * KiB);
    EXPECT_EQ(find_pce_rom_size(Image(kPceAddressSpace, 0xFF)), 128 * KiB);
    // One changed byte in a mirror copy: the mirror is broken, the card reads as 1 MiB.
    Image space = testing::pce_address_space(pce_image(384 * KiB));
    space[0xE0000] ^= 0x01;
    EXPECT_EQ(find_pce_rom_size(space), kPceAddressSpace);
    EXPECT_FALSE(find_pce_rom_size(Image(kPceAddressSpace - 1)));
    EXPECT_TRUE(pce_file_pieces(640 * KiB).empty());
}

}  // namespace
}  // namespace cartflash
