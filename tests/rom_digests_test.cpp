// The four digests of a dump against the published test vectors of each algorithm, whole and
// built from pieces, and their hex text.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rom/digests.h"

namespace cartflash::rom {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Digests, PublishedTestVectors) {
    struct Case {
        std::string input;
        const char* crc32;
        const char* md5;
        const char* sha1;
        const char* sha256;
    };
    const Case cases[] = {
        {"", "00000000", "d41d8cd98f00b204e9800998ecf8427e",
         "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "352441c2", "900150983cd24fb0d6963f7d28e17f72",
         "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"The quick brown fox jumps over the lazy dog", "414fa339",
         "9e107d9d372bb6826bd81d3542a419d6", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12",
         "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const std::optional<Digests> digests = digest_of(bytes_of(c.input));
        ASSERT_TRUE(digests.has_value());
        EXPECT_EQ(crc32_hex(digests->crc32), c.crc32);
        EXPECT_EQ(crc32_hex(crc32_of(bytes_of(c.input))), c.crc32);
        EXPECT_EQ(to_hex(digests->md5), c.md5);
        EXPECT_EQ(to_hex(digests->sha1), c.sha1);
        EXPECT_EQ(to_hex(digests->sha256), c.sha256);
    }
}

// Chunks of any size, as a dump reads them, give the digests of the whole.
TEST(Digests, PiecesGiveTheDigestsOfTheWhole) {
    std::vector<std::uint8_t> data(3 * 65536 + 17);
    for (std::size_t k = 0; k < data.size(); ++k) {
        data[k] = static_cast<std::uint8_t>(k * 131 + (k >> 9));
    }
    const std::optional<Digests> whole = digest_of(data);
    ASSERT_TRUE(whole.has_value());
    for (const std::size_t piece : {1u, 63u, 512u, 65536u}) {
        DigestBuilder builder;
        ASSERT_TRUE(builder.ok());
        for (std::size_t at = 0; at < data.size(); at += piece) {
            builder.update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
        }
        const std::optional<Digests> pieces = builder.finish();
        ASSERT_TRUE(pieces.has_value()) << piece;
        EXPECT_EQ(pieces->crc32, whole->crc32) << piece;
        EXPECT_EQ(pieces->md5, whole->md5) << piece;
        EXPECT_EQ(pieces->sha1, whole->sha1) << piece;
        EXPECT_EQ(pieces->sha256, whole->sha256) << piece;
        EXPECT_FALSE(builder.finish().has_value()) << "a second finish";
    }
}

TEST(Digests, HexText) {
    EXPECT_EQ(crc32_hex(0x0000ABCD), "0000abcd");
    EXPECT_EQ(crc32_hex(0xFFFFFFFF), "ffffffff");
    const std::uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
    EXPECT_EQ(to_hex(bytes), "000fa0ff");
    EXPECT_EQ(to_hex({}), "");
}

}  // namespace
}  // namespace cartflash::rom
