// The emulated cartridges: what each model's dump file shows at the addresses where boards
// differ (bank boundaries, mirrors, unmapped areas, the split of the SNES bus at 0x800000, the
// HuCard layouts), where writes land, and the faults (window, flaky reads, power cuts) on
// every model. The maps are checked against tables written from the boards' address lines, and
// swept against the dumper's own layout functions, which are written apart from them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "device_fixture.h"
#include "emulator/emulated_cartridge.h"
#include "family_rom_images.h"
#include "rom/pce_rom.h"
#include "rom/rom_mirror.h"
#include "rom/save_ram.h"
#include "rom/sfc_rom.h"

namespace cartflash {
namespace {

using emulator::CartridgeKind;
using emulator::CartridgeOptions;
using emulator::EmulatedCartridge;
using emulator::SfcMap;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kKiB = 1024;
constexpr std::uint32_t kMiB = 1024 * kKiB;
constexpr std::uint32_t kWide = 4096;  // a window that shows a whole case

// An unsealed 512-byte packet: the cartridge sees only accepted packets, so no seal is needed.
using Packet = std::array<std::uint8_t, 512>;

// The command word is stored little-endian from byte 1, so 0x0603 becomes 03 06. The other bytes
// stay zero for the helpers below to fill. Their argument offsets differ from one command to the
// next, so a layout cannot be carried over from a neighbouring helper.
Packet command(std::uint16_t word) {
    Packet packet{};
    packet[0] = 0x5A;
    put_le16(packet.data() + 1, word);
    return packet;
}

// Aims the window: afterwards offset 0 of the dump file shows the ROM from `address`. The address
// starts at byte 4 here, while the SNES and PCE writes start theirs at byte 3.
void gbx_read(EmulatedCartridge& cart, std::uint32_t address) {
    Packet packet = command(0x0603);
    put_le24(packet.data() + 4, address);
    cart.execute(packet.data());
}

// The selected half stays in force for the reads that follow, so it has to be sent again before
// reading an address in the other half.
void sfc_bank_select(EmulatedCartridge& cart, bool upper) {
    Packet packet = command(0x040F);
    packet[3] = upper ? 1 : 0;
    cart.execute(packet.data());
}

// The packet carries the whole 24-bit bus address, including bit 23, which a read leaves to the
// bank select. The data byte sits at 7, and byte 6 stays zero.
void sfc_write(EmulatedCartridge& cart, std::uint32_t address, std::uint8_t byte) {
    Packet packet = command(0x030F);
    put_le24(packet.data() + 3, address);
    packet[7] = byte;
    cart.execute(packet.data());
}

// The data byte follows the address directly, at 6 and not at 7 as for the SNES. The 24-bit field
// can name addresses beyond the card's 1 MiB space, which the write test makes use of.
void pce_write(EmulatedCartridge& cart, std::uint32_t address, std::uint8_t byte) {
    Packet packet = command(0x0211);
    put_le24(packet.data() + 3, address);
    packet[6] = byte;
    cart.execute(packet.data());
}

// One packet writes a run of bytes: start address at 4, count at 8, data from 12. Callers must
// keep a run within the 500 bytes that remain of the packet.
void fc_write(EmulatedCartridge& cart, std::uint32_t address, const Bytes& data) {
    Packet packet = command(0x050E);
    put_le16(packet.data() + 4, address);
    put_le16(packet.data() + 8, static_cast<std::uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), packet.begin() + 12);
    cart.execute(packet.data());
}

Bytes read_dump(EmulatedCartridge& cart, std::uint64_t offset, std::uint32_t length) {
    Bytes bytes(length);
    // Cuts the result to the count actually read, so a read that reaches the end of the file comes
    // back shorter and tests can check its size.
    bytes.resize(cart.read_dump(offset, bytes));
    return bytes;
}

// What the SNES bus shows at `bus`: the bank select the reader sends, then the file at the
// address within the half.
std::uint8_t sfc_bus_byte(EmulatedCartridge& cart, std::uint32_t bus) {
    // The select is sent for each byte, so callers can mix addresses from both halves in any order
    // without tracking which one is active.
    sfc_bank_select(cart, bus >= emulator::kSfcBankSize);
    // The mask works because a half is a power of two: bus 0xC08000 selects the upper half and
    // reads file offset 0x408000. An empty read makes at(0) throw instead of yielding a stray
    // byte.
    return read_dump(cart, bus & (emulator::kSfcBankSize - 1), 1).at(0);
}

// The fill repeats over the address, so the expected byte depends on where it is read. For the
// SNES pass the whole bus address, not the offset within the half: the first byte of the upper
// half is not_rom(0x800000).
std::uint8_t not_rom(std::uint32_t address) {
    return static_cast<std::uint8_t>(emulator::kNotRomFill[address % emulator::kNotRomFill.size()]);
}

// A failure to build the image is recorded without ending the test, because a fatal assertion
// cannot be used in a function that returns a value. The zero-filled fallback has the requested
// size, so later indexing stays in range.
Bytes sfc_image(rom::SfcLayout layout, std::uint32_t size) {
    std::string error;
    testing::SfcImageOptions options;
    options.layout = layout;
    options.size = size;
    auto image = testing::make_sfc_image(options, error);
    EXPECT_TRUE(image.has_value()) << error;
    return image.value_or(Bytes(size, 0));
}

Bytes pce_image(std::uint32_t size) {
    std::string error;
    auto image = testing::make_pce_image(size, 3, error);
    EXPECT_TRUE(image.has_value()) << error;
    return image.value_or(Bytes(size, 0));
}

Bytes gbx_image(std::uint32_t size) {
    std::string error;
    testing::GbxImageOptions options;
    options.size = size;
    auto image = testing::make_gbx_image(options, error);
    EXPECT_TRUE(image.has_value()) << error;
    return image.value_or(Bytes(size, 0));
}

Bytes counting(std::uint32_t size) {
    Bytes bytes(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        // Folding in the higher address bytes makes neighbouring pages differ: offset 0 holds
        // 0x00, 0x8000 holds 0x80 and 0x18000 holds 0x81. With the low byte alone, a read from the
        // wrong bank or mirror would show the same value.
        bytes[i] = static_cast<std::uint8_t>(i ^ (i >> 8) ^ (i >> 16));
    }
    return bytes;
}

// ---- GBX -----------------------------------------------------------------------------------

struct GbxCase {
    const char* what;
    std::uint32_t address;          // of the read command
    std::vector<std::uint32_t> at;  // image offsets the first window bytes show
};

TEST(EmulatedGbxTest, TheWindowShowsTheRomFromTheAddressWrappingAtItsSize) {
    const Bytes image = gbx_image(64 * kKiB);
    // A 64 KiB ROM uses 16 address bits, so the expected offset is the address modulo 0x10000:
    // 0x010100 shows 0x0100, and 0xFFFFFE shows 0xFFFE, then 0xFFFF, then 0x0000. The wrap must
    // also work inside one window, not just for its start.
    const std::vector<GbxCase> cases = {
        {"ROM start", 0x0000, {0x0000, 0x0001}},
        {"across the bank 0/1 boundary", 0x3FFF, {0x3FFF, 0x4000, 0x4001}},
        {"the last byte, then the first again", 0xFFFF, {0xFFFF, 0x0000, 0x0001}},
        {"past the ROM: the address lines it has", 0x010100, {0x0100, 0x0101}},
        {"the top of the 24-bit address", 0xFFFFFE, {0xFFFE, 0xFFFF, 0x0000}},
    };
    CartridgeOptions options{image};
    options.window = kWide;
    EmulatedCartridge cart(CartridgeKind::gbx, options);
    for (const GbxCase& c : cases) {
        SCOPED_TRACE(c.what);
        gbx_read(cart, c.address);
        // The read starts at file offset 0 whatever the ROM address was, since the command has
        // already placed that address at the start of the window.
        const Bytes shown = read_dump(cart, 0, static_cast<std::uint32_t>(c.at.size()));
        for (std::size_t i = 0; i < c.at.size(); ++i) {
            EXPECT_EQ(shown[i], image[c.at[i]]) << "byte " << i;
        }
    }
}

TEST(EmulatedGbxTest, PastTheWindowAndBeforeAnyReadTheFileIsPlainlyNotTheRom) {
    const Bytes image = gbx_image(32 * kKiB);
    // The window is left at its default here, so the file has an end of window that can be looked
    // at.
    EmulatedCartridge cart(CartridgeKind::gbx, {image});
    const std::string fill(emulator::kPastWindowFill);
    // Taken before any read command, when the cartridge has no address to show. Even the start of
    // the file must then hold the fill.
    const Bytes before = cart.dump_file();
    ASSERT_EQ(before.size(), emulator::kWindowedDumpFileSize);
    EXPECT_EQ(std::string(before.begin(), before.begin() + 16), fill);

    gbx_read(cart, 0x100);
    const Bytes file = cart.dump_file();
    EXPECT_EQ(Bytes(file.begin(), file.begin() + emulator::kDefaultWindow),
              Bytes(image.begin() + 0x100, image.begin() + 0x100 + emulator::kDefaultWindow));
    // The fill has to begin with its first character exactly where the window ends. A window one
    // byte too long or too short, or a fill out of step, fails this comparison.
    EXPECT_EQ(std::string(file.begin() + emulator::kDefaultWindow,
                          file.begin() + emulator::kDefaultWindow + 16),
              fill);
}

// ---- SFC -----------------------------------------------------------------------------------

struct SfcCase {
    const char* what;
    std::uint32_t bus;
    std::optional<std::uint32_t> rom;  // the image byte shown; nothing: no ROM there
};

// Ties the emulator's name for a board to the dumper's name for the same board. The two must agree
// in each entry: one test builds its image from `layout`, another computes its expected bytes from
// it, and both set up the cartridge from `map`.
struct SfcMapCase {
    SfcMap map;
    rom::SfcLayout layout;
    std::uint32_t size;
    std::vector<SfcCase> cases;
};

// 3 MiB boards show their last 1 MiB twice ([2 MiB][1 MiB][1 MiB]); the 6 MiB ExHiROM board
// its last 2 MiB twice over the upper 4 MiB.
const std::vector<SfcMapCase> kSfcMaps = {
    {SfcMap::lorom,
     rom::SfcLayout::lorom,
     3 * kMiB,
     {
         {"bank 0x80 starts the ROM", 0x808000, 0x000000},
         {"end of bank 0x80", 0x80FFFF, 0x007FFF},
         {"bank 0x81 follows at its upper half", 0x818000, 0x008000},
         {"the header", 0x80FFC0, 0x007FC0},
         {"lower half of bank 0x81", 0x817FFF, std::nullopt},
         {"the first bus address of the upper half", 0x800000, std::nullopt},
         {"the last of the bus, through the mirror", 0xFFFFFF, 0x2FFFFF},
         {"bank 0xC0: 2 MiB into the ROM", 0xC08000, 0x200000},
         {"bank 0xE0: the remainder again", 0xE08000, 0x200000},
         {"bank 0x00 mirrors bank 0x80", 0x008000, 0x000000},
         {"the reset vector", 0x00FFFC, 0x007FFC},
         {"the last ROM bank of the lower half", 0x7DFFFF, 0x2EFFFF},
         {"work RAM, bank 0x7E", 0x7E8000, std::nullopt},
         {"the last of the lower half: work RAM", 0x7FFFFF, std::nullopt},
         {"lower half of bank 0x40", 0x400000, std::nullopt},
     }},
    {SfcMap::hirom,
     rom::SfcLayout::hirom,
     3 * kMiB,
     {
         {"bank 0xC0 starts the ROM", 0xC00000, 0x000000},
         {"bank 0xC0 is 64 KiB of ROM", 0xC0FFFF, 0x00FFFF},
         {"bank 0xC1", 0xC10000, 0x010000},
         {"the header", 0xC0FFC0, 0x00FFC0},
         {"bank 0xF0: the remainder again", 0xF00000, 0x200000},
         {"the last of the bus", 0xFFFFFF, 0x2FFFFF},
         {"bank 0x80 upper half", 0x80FFC0, 0x00FFC0},
         {"bank 0x80 lower half", 0x800000, std::nullopt},
         {"bank 0xBF upper half", 0xBF8000, 0x2F8000},
         {"bank 0x40 mirrors bank 0xC0", 0x400000, 0x000000},
         {"bank 0x7D", 0x7DFFFF, 0x2DFFFF},
         {"work RAM", 0x7E0000, std::nullopt},
         {"the last of the lower half: work RAM", 0x7FFFFF, std::nullopt},
         {"the reset vector", 0x00FFFC, 0x00FFFC},
         {"bank 0x00 lower half", 0x000000, std::nullopt},
         {"bank 0x3F upper half", 0x3FFFFF, 0x2FFFFF},
     }},
    {SfcMap::exhirom,
     rom::SfcLayout::exhirom,
     6 * kMiB,
     {
         {"bank 0xC0: the first 4 MiB", 0xC00000, 0x000000},
         {"the last of the bus", 0xFFFFFF, 0x3FFFFF},
         {"bank 0x40: the ROM's A22 set", 0x400000, 0x400000},
         {"the header", 0x40FFC0, 0x40FFC0},
         {"the reset vector", 0x00FFFC, 0x40FFFC},
         {"the end of the ROM", 0x5FFFFF, 0x5FFFFF},
         {"past the ROM's end: its last 2 MiB again", 0x600000, 0x400000},
         {"bank 0x80 upper half: the first 4 MiB", 0x808000, 0x008000},
         {"bank 0x80 lower half", 0x807FFF, std::nullopt},
         {"work RAM", 0x7E0000, std::nullopt},
         {"bank 0x3F upper half, beyond work RAM", 0x3FFFFF, 0x5FFFFF},
         {"bank 0x00 lower half", 0x000000, std::nullopt},
     }},
};

// Checks hand-written addresses against an image with a proper header. For example, LoROM has 32
// KiB per bank, so bus 0xE08000 is bank 0x60 of the half, offset 0x300000. That is past the 3 MiB
// ROM, so the last 1 MiB repeats and 0x200000 is expected.
TEST(EmulatedSfcTest, EachMapShowsTheRomWhereItsBoardDecodesIt) {
    for (const SfcMapCase& map : kSfcMaps) {
        SCOPED_TRACE(emulator::sfc_map_name(map.map));
        const Bytes image = sfc_image(map.layout, map.size);
        CartridgeOptions options{image};
        options.sfc_map = map.map;
        EmulatedCartridge cart(CartridgeKind::sfc, options);
        for (const SfcCase& c : map.cases) {
            SCOPED_TRACE(c.what);
            // An address without ROM must show the fill for that very address, so a board that
            // wrongly decodes ROM there is noticed as well.
            const std::uint8_t expected = c.rom ? image.at(*c.rom) : not_rom(c.bus);
            EXPECT_EQ(sfc_bus_byte(cart, c.bus), expected) << std::hex << c.bus;
        }
    }
}

TEST(EmulatedSfcTest, TheBankSelectSplitsTheBusAt0x800000) {
    const Bytes image = counting(64 * kKiB);
    // The map is left at its default, which the offsets below expect to be LoROM: under HiROM, bus
    // 0x008000 would show image[0x8000] and not image[0].
    EmulatedCartridge cart(CartridgeKind::sfc, {image});
    // The file covers one half of the bus, not all 16 MiB, which is why the bank select is needed
    // at all.
    EXPECT_EQ(cart.dump_size(), emulator::kSfcBankSize);

    // The lower half: the file's last bytes are bus 0x7FFFF0.., work RAM; its end is the half's.
    sfc_bank_select(cart, false);
    // Asks for 32 bytes with 16 left. The read must stop at the end of the half and not run on
    // into the upper one.
    EXPECT_EQ(read_dump(cart, 0x7FFFF0, 32).size(), 16u);
    EXPECT_EQ(read_dump(cart, 0x008000, 2), (Bytes{image[0], image[1]}));
    // The upper half: offset 0x8000 is bus 0x808000, the same ROM bytes.
    sfc_bank_select(cart, true);
    EXPECT_EQ(read_dump(cart, 0x008000, 2), (Bytes{image[0], image[1]}));
    EXPECT_EQ(read_dump(cart, 0x000000, 1), Bytes{not_rom(0x800000)});
    // In LoROM this address is ROM offset 0x3FFFFF, which a 64 KiB ROM repeats down to 0xFFFF.
    EXPECT_EQ(read_dump(cart, 0x7FFFFF, 1), Bytes{image[0xFFFF]});  // bus 0xFFFFFF: 4 MiB - 1
}

// The dumper finds each byte through dump/sfc_rom.h and dump/rom_mirror.h; the emulated
// boards decode the bus by their own rules. Both must agree on every bus address they share.
TEST(EmulatedSfcTest, TheBoardsAgreeWithTheDumpersLayoutsAcrossTheBus) {
    constexpr std::uint32_t kStep = 0x1FFF;  // odd: every bank, both halves, varied offsets
    for (const SfcMapCase& map : kSfcMaps) {
        SCOPED_TRACE(emulator::sfc_map_name(map.map));
        // No header is needed, because nothing here parses the image. What matters is that bytes
        // at different offsets tend to differ, so that a wrong offset shows.
        const Bytes image = counting(map.size);
        CartridgeOptions options{image};
        options.sfc_map = map.map;
        EmulatedCartridge cart(CartridgeKind::sfc, options);
        std::uint32_t disagreements = 0;
        // Covers both halves, 16 MiB in all, with 2049 reads for each map. Reading every address
        // would send a bank select for each of them.
        for (std::uint32_t bus = 0; bus < 2 * emulator::kSfcBankSize; bus += kStep) {
            // The dumper's answer comes in two steps: the layout gives an offset as if the ROM
            // filled the board, then mirrored_offset folds it into the real size. No offset means
            // no ROM, and the fill is expected.
            const auto rom = rom::sfc_rom_offset(map.layout, bus);
            const std::uint8_t expected =
                rom ? image[rom::mirrored_offset(map.size, *rom)] : not_rom(bus);
            // The order of the conditions matters: the counter goes up on a mismatch alone, and
            // the first four are reported. A broken map then gives a short log, while the check
            // after the loop still fails on the full count.
            if (sfc_bus_byte(cart, bus) != expected && ++disagreements < 5) {
                ADD_FAILURE() << "bus 0x" << std::hex << bus;
            }
        }
        EXPECT_EQ(disagreements, 0u);
    }
}

struct SfcWriteCase {
    const char* what;
    SfcMap map;
    std::uint32_t bus;
    std::optional<std::uint32_t> rom;  // where it lands; nothing: dropped
};

TEST(EmulatedSfcTest, WritesLandInTheRomByteTheBusAddressShows) {
    // The offsets are those of a 96 KiB board, 64 KiB plus 32 KiB repeated. HiROM bus 0xC30000 is
    // offset 0x30000, which is 0x10000 once reduced modulo 128 KiB, the start of the 32 KiB part.
    // For ExHiROM, banks 0x40 and 0xC0 lie 4 MiB apart but meet at the same byte in so small a
    // ROM.
    const std::vector<SfcWriteCase> cases = {
        {"LoROM bank 0x80", SfcMap::lorom, 0x80FFFF, 0x7FFF},
        {"LoROM mirror in bank 0x01", SfcMap::lorom, 0x018001, 0x8001},
        {"LoROM system area", SfcMap::lorom, 0x001234, std::nullopt},
        {"LoROM work RAM", SfcMap::lorom, 0x7E9000, std::nullopt},
        {"HiROM bank 0xC1", SfcMap::hirom, 0xC12345, 0x12345},
        {"HiROM through a mirror of the 96 KiB board", SfcMap::hirom, 0xC30000, 0x10000},
        {"ExHiROM bank 0x40", SfcMap::exhirom, 0x401234, 0x001234},
        {"ExHiROM bank 0xC0", SfcMap::exhirom, 0xC01234, 0x001234},
    };
    for (const SfcWriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        // 96 KiB: a LoROM, HiROM or ExHiROM board of a size that mirrors its last 32 KiB.
        const Bytes image = counting(96 * kKiB);
        CartridgeOptions options{image};
        options.sfc_map = c.map;
        EmulatedCartridge cart(CartridgeKind::sfc, options);
        // The complement differs from the byte shown now, so a write that was lost cannot pass by
        // already matching.
        const std::uint8_t byte = static_cast<std::uint8_t>(~sfc_bus_byte(cart, c.bus));
        sfc_write(cart, c.bus, byte);
        Bytes expected = image;
        if (c.rom) {
            expected[*c.rom] = byte;
            EXPECT_EQ(sfc_bus_byte(cart, c.bus), byte);
        }
        // Comparing the whole ROM also catches a write that landed in a second place, and proves
        // for the dropped cases that nothing changed.
        EXPECT_EQ(cart.memory(), expected);
    }
}

// ---- PCE -----------------------------------------------------------------------------------

struct PceCase {
    std::uint32_t address;
    std::uint32_t at;  // the image (file) offset shown
};

struct PceSizeCase {
    std::uint32_t size;
    std::vector<PceCase> cases;
};

// The expected offsets follow from splitting the size into power-of-two parts. For 384 KiB,
// address 0xC0010 lies in the upper 512 KiB, where the 128 KiB part repeats: 0x40010 into that
// half, modulo 0x20000, is 0x10, and the part starts at 0x40000, giving 0x40010.
TEST(EmulatedPceTest, EachCardSizeMirrorsOverTheAddressSpaceAsHuCardsDo) {
    const std::vector<PceSizeCase> sizes = {
        {128 * kKiB,
         {{0x00000, 0x00000}, {0x1FFFF, 0x1FFFF}, {0x20000, 0x00000}, {0xFFFFF, 0x1FFFF}}},
        {256 * kKiB, {{0x3FFFF, 0x3FFFF}, {0x40000, 0x00000}, {0xC1234, 0x01234}}},
        {384 * kKiB,
         {{0x00000, 0x00000},
          {0x3FFFF, 0x3FFFF},
          {0x40000, 0x00000},  // the 256 KiB part twice
          {0x7FFFF, 0x3FFFF},
          {0x80000, 0x40000},  // then the 128 KiB part four times
          {0xA0000, 0x40000},
          {0xC0010, 0x40010},
          {0xFFFFF, 0x5FFFF}}},
        {512 * kKiB, {{0x7FFFF, 0x7FFFF}, {0x80000, 0x00000}}},
        {768 * kKiB,
         {{0x7FFFF, 0x7FFFF},
          {0x80000, 0x80000},
          {0xBFFFF, 0xBFFFF},
          {0xC0000, 0x80000},
          {0xFFFFF, 0xBFFFF}}},
        {1 * kMiB, {{0x00000, 0x00000}, {0xFFFFF, 0xFFFFF}}},
    };
    for (const PceSizeCase& size : sizes) {
        SCOPED_TRACE(size.size);
        const Bytes image = pce_image(size.size);
        EmulatedCartridge cart(CartridgeKind::pce, {image});
        // The file has the size of the full card space for each card size, so the mirrors are part
        // of the file. The sweep below relies on this to visit them.
        ASSERT_EQ(cart.dump_size(), emulator::kPceCardSpace);
        for (const PceCase& c : size.cases) {
            EXPECT_EQ(read_dump(cart, c.address, 1), Bytes{image[c.at]}) << std::hex << c.address;
        }
        // The dumper's table of layouts, written apart, agrees on the whole space.
        const Bytes space = cart.dump_file();
        // Mismatches are summed and checked once. An expectation per byte would run a million
        // times for each size, and a wrong layout would flood the log.
        std::uint32_t disagreements = 0;
        for (std::uint32_t a = 0; a < space.size(); ++a) {
            disagreements += space[a] != image[rom::pce_file_offset(size.size, a)] ? 1 : 0;
        }
        EXPECT_EQ(disagreements, 0u);
    }
}

TEST(EmulatedPceTest, WritesLandInTheCardByteTheAddressShows) {
    const Bytes image = pce_image(384 * kKiB);
    EmulatedCartridge cart(CartridgeKind::pce, {image});
    // 0xC0010 is 0x40010 into the upper half, and modulo 128 KiB that is 0x10 of the part that
    // begins at 0x40000. So 0x40010 is the byte to change.
    pce_write(cart, 0x0C0010, 0xA5);  // the 128 KiB part's fourth copy
    pce_write(cart, 0x040001, 0x5A);  // the 256 KiB part's second copy
    // If this address wrapped around instead, it would reach byte 0 of the image, and the
    // comparison of the whole memory would show it.
    pce_write(cart, 0x100000, 0x77);  // past the card's space: dropped
    Bytes expected = image;
    expected[0x40010] = 0xA5;
    expected[0x00001] = 0x5A;
    EXPECT_EQ(cart.memory(), expected);
    // Reads back through a different copy from the one written, which shows that the copies are
    // one memory and not separate ones.
    EXPECT_EQ(read_dump(cart, 0x080010, 1), Bytes{0xA5});
    EXPECT_EQ(read_dump(cart, 0x000001, 1), Bytes{0x5A});
}

// ---- FC2 / NES -----------------------------------------------------------------------------

struct FcCase {
    const char* what;
    std::uint32_t size;
    std::uint32_t address;
    std::optional<std::uint32_t> at;  // nothing: no ROM
};

// The PRG ROM offset is the address less 0x8000, modulo the ROM size up to 32 KiB: with 16 KiB,
// 0xFFFC gives 0x7FFC and then 0x3FFC. A larger ROM shows its first 32 KiB, so with 128 KiB the
// reset vector area does not come from the end of the image.
TEST(EmulatedFcTest, TheDumpFileIsTheCpuBusWithThePrgRomFrom0x8000) {
    const std::vector<FcCase> cases = {
        {"16 KiB: PRG start", 16 * kKiB, 0x8000, 0x0000},
        {"16 KiB: mirrored at 0xC000", 16 * kKiB, 0xC000, 0x0000},
        {"16 KiB: reset vector", 16 * kKiB, 0xFFFC, 0x3FFC},
        {"32 KiB: second half", 32 * kKiB, 0xC000, 0x4000},
        {"32 KiB: last byte", 32 * kKiB, 0xFFFF, 0x7FFF},
        {"below the PRG RAM: the expansion area", 32 * kKiB, 0x5FFF, std::nullopt},
        {"console RAM", 32 * kKiB, 0x0000, std::nullopt},
        {"128 KiB: only its first 32 KiB", 128 * kKiB, 0xFFFF, 0x7FFF},
    };
    for (const FcCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes image = counting(c.size);
        // Both models must pass the same table, as they share this bus layout.
        for (const CartridgeKind model : {CartridgeKind::fc2, CartridgeKind::nes}) {
            EmulatedCartridge cart(model, {image});
            ASSERT_EQ(cart.dump_size(), emulator::kFcBusSize);
            const std::uint8_t expected = c.at ? image[*c.at] : not_rom(c.address);
            EXPECT_EQ(read_dump(cart, c.address, 1), Bytes{expected});
        }
    }
}

TEST(EmulatedFcTest, WritesLandInThePrgRomAndWrapAt16Bits) {
    const Bytes image = counting(16 * kKiB);
    EmulatedCartridge cart(CartridgeKind::nes, {image});
    // The four bytes go to 0xFFFE, 0xFFFF, 0x0000 and 0x0001. The first two reach ROM offsets
    // 0x3FFE and 0x3FFF through the mirror, and the other two must vanish and not wrap within the
    // ROM.
    fc_write(cart, 0xFFFE, {0x11, 0x22, 0x33, 0x44});  // 0x0000 and 0x0001: console RAM
    fc_write(cart, 0x6000, {0x55});                    // PRG RAM: not this cartridge's
    fc_write(cart, 0xC010, {0x66});                    // the mirror of 0x8010
    Bytes expected = image;
    expected[0x3FFE] = 0x11;
    expected[0x3FFF] = 0x22;
    expected[0x0010] = 0x66;
    EXPECT_EQ(cart.memory(), expected);
    EXPECT_EQ(read_dump(cart, 0x8010, 1), Bytes{0x66});
    // Read through the lower copy, although the bytes were written through the upper one at
    // 0xFFFE.
    EXPECT_EQ(read_dump(cart, 0xBFFE, 2), (Bytes{0x11, 0x22}));
}

// ---- Saves ---------------------------------------------------------------------------------

// What `address` of the model's bus shows, read as the model's reader reads it.
std::uint8_t bus_byte(EmulatedCartridge& cart, CartridgeKind kind, std::uint32_t address) {
    // The readers differ in how they reach an address: the SNES needs a bank select, the N64 a
    // read command that puts the address at the start of the window, and the FC2 and NES use the
    // address as the file offset. A GBX would need its own case, since its window has to be aimed
    // by a command too.
    switch (kind) {
        case CartridgeKind::sfc:
            return sfc_bus_byte(cart, address);
        // The braces give the packet its own scope. Without them the jump to the default label
        // would cross its initialisation, which C++ does not allow.
        case CartridgeKind::n64: {
            Packet packet = command(0x0210);
            put_le32(packet.data() + 3, address);
            cart.execute(packet.data());
            return read_dump(cart, 0, 1).at(0);
        }
        default:
            return read_dump(cart, address, 1).at(0);
    }
}

struct SaveCase {
    const char* what;
    CartridgeKind kind;
    // Matters for the SNES cases. The rows for the other models carry LoROM as a filler.
    SfcMap map;
    std::uint32_t size;     // of the battery RAM
    std::uint32_t address;  // on the model's bus
    std::uint32_t at;       // the RAM byte it shows
};

// LoROM gives 32 KiB of RAM per bank: 0x710123 is 0x8000 + 0x123. HiROM gives 8 KiB per bank at
// 0x6000, counted from bank 0x30, with banks 0x20 to 0x2F following 0x3F. So 0x216003 is bank 17,
// 0x22003, which a 32 KiB RAM repeats down to 0x2003.
TEST(EmulatedSaveTest, TheRamShowsWhereEachBoardDecodesItRepeatingWhenSmall) {
    constexpr CartridgeKind kSfc = CartridgeKind::sfc;
    const std::vector<SaveCase> cases = {
        {"LoROM first byte", kSfc, SfcMap::lorom, 8 * kKiB, 0x700000, 0},
        {"LoROM 8 KiB repeats in the bank", kSfc, SfcMap::lorom, 8 * kKiB, 0x702001, 1},
        {"LoROM 8 KiB repeats in bank 0x71", kSfc, SfcMap::lorom, 8 * kKiB, 0x710002, 2},
        {"LoROM bank 0xF0", kSfc, SfcMap::lorom, 8 * kKiB, 0xF01FFF, 0x1FFF},
        {"LoROM 64 KiB second bank", kSfc, SfcMap::lorom, 64 * kKiB, 0x710123, 0x8123},
        {"LoROM last bank", kSfc, SfcMap::lorom, 512 * kKiB, 0x7D7FFF, 13 * 32 * kKiB + 0x7FFF},
        {"HiROM bank 0x30", kSfc, SfcMap::hirom, 8 * kKiB, 0x306000, 0},
        {"HiROM bank 0x30 last", kSfc, SfcMap::hirom, 8 * kKiB, 0x307FFF, 0x1FFF},
        {"HiROM bank 0x20 as 0x30", kSfc, SfcMap::hirom, 8 * kKiB, 0x206001, 1},
        {"HiROM bank 0xB0", kSfc, SfcMap::hirom, 8 * kKiB, 0xB06002, 2},
        {"HiROM 32 KiB bank 0x31", kSfc, SfcMap::hirom, 32 * kKiB, 0x316000, 0x2000},
        {"HiROM 32 KiB bank 0x34 repeats", kSfc, SfcMap::hirom, 32 * kKiB, 0x346000, 0},
        {"HiROM 32 KiB bank 0x21", kSfc, SfcMap::hirom, 32 * kKiB, 0x216003, 0x2003},
        {"HiROM 256 KiB bank 0x20", kSfc, SfcMap::hirom, 256 * kKiB, 0x206000, 128 * kKiB},
        {"HiROM 256 KiB bank 0x3F", kSfc, SfcMap::hirom, 256 * kKiB, 0x3F7FFF, 128 * kKiB - 1},
        {"ExHiROM bank 0xB0", kSfc, SfcMap::exhirom, 16 * kKiB, 0xB06000, 0},
        {"ExHiROM bank 0xB1", kSfc, SfcMap::exhirom, 16 * kKiB, 0xB16000, 0x2000},
        {"ExHiROM bank 0xB2 repeats", kSfc, SfcMap::exhirom, 16 * kKiB, 0xB26004, 4},
        {"N64 first byte", CartridgeKind::n64, SfcMap::lorom, 32 * kKiB, 0x08000000, 0},
        {"N64 last byte", CartridgeKind::n64, SfcMap::lorom, 32 * kKiB, 0x08007FFF, 0x7FFF},
        {"N64 16 KiB repeats", CartridgeKind::n64, SfcMap::lorom, 16 * kKiB, 0x08004005, 5},
        {"NES first byte", CartridgeKind::nes, SfcMap::lorom, 8 * kKiB, 0x6000, 0},
        {"NES last byte", CartridgeKind::nes, SfcMap::lorom, 8 * kKiB, 0x7FFF, 0x1FFF},
        {"FC2 2 KiB repeats", CartridgeKind::fc2, SfcMap::lorom, 2 * kKiB, 0x6806, 6},
    };
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.what);
        CartridgeOptions options{counting(64 * kKiB)};
        options.sfc_map = c.map;
        options.save = testing::random_bytes(c.size, 9);
        EmulatedCartridge cart(c.kind, options);
        EXPECT_EQ(bus_byte(cart, c.kind, c.address), options.save[c.at]);
    }
}

// Describes one board twice: `kind` and `map` set up the emulator, `board` selects the dumper's
// window. Each row must pair the two for the same hardware, with a RAM size that the dumper's
// window can address throughout.
struct SaveBoardCase {
    CartridgeKind kind;
    SfcMap map;
    rom::SaveBoard board;
    std::uint32_t size;
};

//  kind                  map             the dumper's board         RAM size
const SaveBoardCase kSaveBoards[] = {
    {CartridgeKind::sfc, SfcMap::lorom, rom::SaveBoard::sfc_lorom, 64 * kKiB},
    {CartridgeKind::sfc, SfcMap::hirom, rom::SaveBoard::sfc_hirom, 256 * kKiB},
    {CartridgeKind::sfc, SfcMap::exhirom, rom::SaveBoard::sfc_exhirom, 128 * kKiB},
    {CartridgeKind::n64, SfcMap::lorom, rom::SaveBoard::n64, 32 * kKiB},
    {CartridgeKind::nes, SfcMap::lorom, rom::SaveBoard::fc, 8 * kKiB},
};

// Goes from RAM offset to bus address, the opposite way to the table above. The step of 1009 bytes
// puts at least eight reads in each full 8 KiB run, so each bank of the HiROM boards is visited.
TEST(EmulatedSaveTest, TheBoardsAgreeWithTheDumpersSaveWindows) {
    constexpr std::uint32_t kStep = 0x3F1;  // odd: every run, varied offsets
    for (const SaveBoardCase& c : kSaveBoards) {
        SCOPED_TRACE(rom::save_window(c.board).name);
        CartridgeOptions options{counting(64 * kKiB)};
        options.sfc_map = c.map;
        options.save = testing::random_bytes(c.size, 4);
        EmulatedCartridge cart(c.kind, options);
        for (std::uint32_t offset = 0; offset < c.size; offset += kStep) {
            const auto bus = rom::save_bus_address(c.board, offset);
            // Must stop the test here, because the next line dereferences the address.
            ASSERT_TRUE(bus);
            ASSERT_EQ(bus_byte(cart, c.kind, *bus), options.save[offset]) << offset;
        }
    }
}

TEST(EmulatedSaveTest, WithoutRamThePlacesShowWhatABoardWithoutRamShows) {
    struct Case {
        const char* what;
        CartridgeKind kind;
        SfcMap map;
        std::uint32_t address;
        std::uint8_t shown;
    };
    // What is expected without RAM differs by board. The N64 shows the low 16 bits of the address,
    // 0x1234, high byte at the even address and low byte at the odd one. The FC2 and NES show the
    // high byte of the address, 0x60 for 0x6000, and not the fill that they show below 0x6000.
    const std::vector<Case> cases = {
        {"SFC LoROM: the fill", CartridgeKind::sfc, SfcMap::lorom, 0x700003, not_rom(0x700003)},
        {"SFC HiROM: the fill", CartridgeKind::sfc, SfcMap::hirom, 0x306000, not_rom(0x306000)},
        {"N64: the floating bus, high byte", CartridgeKind::n64, SfcMap::lorom, 0x08001234, 0x12},
        {"N64: the floating bus, low byte", CartridgeKind::n64, SfcMap::lorom, 0x08001235, 0x34},
        {"NES: open bus", CartridgeKind::nes, SfcMap::lorom, 0x6000, 0x60},
        {"FC2: open bus", CartridgeKind::fc2, SfcMap::lorom, 0x7FFF, 0x7F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Leaving `save` empty is what makes this a cartridge without battery RAM.
        CartridgeOptions options{counting(64 * kKiB)};
        options.sfc_map = c.map;
        EmulatedCartridge cart(c.kind, options);
        EXPECT_EQ(bus_byte(cart, c.kind, c.address), c.shown);
    }
}

// The same writes are sent in both rounds. With RAM they must change the save and leave the SNES
// ROM alone; without it they must not turn up in the ROM instead.
TEST(EmulatedSaveTest, WritesLandInTheRamAndAreCountedOrDroppedWithoutIt) {
    const Bytes image = counting(64 * kKiB);
    for (const bool with_ram : {true, false}) {
        SCOPED_TRACE(with_ram ? "with RAM" : "without RAM");
        CartridgeOptions sfc_options{image};
        sfc_options.sfc_map = SfcMap::hirom;
        CartridgeOptions nes_options{image};
        if (with_ram) {
            sfc_options.save = Bytes(8 * kKiB, 0);
            nes_options.save = Bytes(8 * kKiB, 0);
        }
        EmulatedCartridge sfc(CartridgeKind::sfc, sfc_options);
        sfc_write(sfc, 0x306010, 0xA1);
        sfc_write(sfc, 0x20601F, 0xA2);  // bank 0x20 shows what bank 0x30 does
        EmulatedCartridge nes(CartridgeKind::nes, nes_options);
        // Three bytes from 0x7FFE cross a boundary: two fall at the end of the RAM window and the
        // third at 0x8000, ROM offset 0. Each byte must therefore be decoded by itself, not the
        // whole run by its first address.
        fc_write(nes, 0x7FFE, {0xB1, 0xB2, 0xB3});  // the last runs on into the PRG ROM
        EXPECT_EQ(sfc.memory(), image);
        Bytes nes_rom = image;
        // Expected in both rounds, since the third byte does not depend on there being any RAM.
        nes_rom[0] = 0xB3;
        EXPECT_EQ(nes.memory(), nes_rom);
        if (!with_ram) {
            EXPECT_TRUE(sfc.save().empty());
            EXPECT_EQ(sfc.save_writes(), 0u);
            // The address still shows open bus, its own high byte, and not the 0xB1 just written.
            EXPECT_EQ(bus_byte(nes, CartridgeKind::nes, 0x7FFE), 0x7F);
            continue;
        }
        Bytes sfc_ram(8 * kKiB, 0);
        sfc_ram[0x10] = 0xA1;
        sfc_ram[0x1F] = 0xA2;
        EXPECT_EQ(sfc.save(), sfc_ram);
        EXPECT_EQ(sfc.save_writes(), 2u);
        EXPECT_EQ(sfc_bus_byte(sfc, 0x30601F), 0xA2);
        Bytes nes_ram(8 * kKiB, 0);
        nes_ram[0x1FFE] = 0xB1;
        nes_ram[0x1FFF] = 0xB2;
        EXPECT_EQ(nes.save(), nes_ram);
        // Counts the bytes that reached the RAM, not the commands: this was one packet of three
        // bytes, two of them for the RAM. The SNES count of 2 came from two packets.
        EXPECT_EQ(nes.save_writes(), 2u);
    }
}

// ---- Faults on every model -----------------------------------------------------------------

// Every third read shows exactly one bit flipped, and never the same bit twice in a row.
TEST(EmulatedCartridgeFaultTest, FlakyReadsFlipOneBitOnEveryModel) {
    for (const CartridgeKind model : {CartridgeKind::gbx, CartridgeKind::n64, CartridgeKind::sfc,
                                      CartridgeKind::fc2, CartridgeKind::nes, CartridgeKind::pce}) {
        SCOPED_TRACE(static_cast<int>(model));
        CartridgeOptions options{counting(64 * kKiB)};
        options.flaky_reads = 3;
        // Makes the window of the GBX and N64 as wide as the read below, so that all the bytes
        // compared are ROM on those models too.
        options.window = kWide;
        EmulatedCartridge cart(model, options);
        // Each model's read: its read command, if it has one, then the file where the ROM is.
        const auto read = [&] {
            // For the models that keep this offset, ROM is found here: SNES bus 0x808000 once the
            // upper half is selected, the start of the PRG ROM on the FC2 and NES, and an ordinary
            // card address on the PCE.
            std::uint64_t offset = 0x8000;
            if (model == CartridgeKind::gbx) {
                gbx_read(cart, 0x100);
                offset = 0;
            } else if (model == CartridgeKind::n64) {
                Packet packet = command(0x0210);
                put_le32(packet.data() + 3, emulator::kN64RomBase + 0x100);
                cart.execute(packet.data());
                offset = 0;
            } else if (model == CartridgeKind::sfc) {
                sfc_bank_select(cart, true);
            }
            return read_dump(cart, offset, kWide);
        };
        // This is read 1 and serves as the reference, so it has to be one that the fault leaves
        // alone. With a period of 3 it is.
        const Bytes clean = read();
        std::vector<Bytes> flips;
        for (int i = 0; i < 6; ++i) {
            const Bytes got = read();
            int bits = 0;
            for (std::size_t k = 0; k < got.size(); ++k) {
                // The XOR leaves a one for each differing bit. The cast is needed because the
                // operands are promoted to int, and std::popcount accepts unsigned types alone.
                bits += std::popcount(static_cast<unsigned>(got[k] ^ clean[k]));
            }
            // The loop makes reads 2 to 7, so the faulty reads 3 and 6 fall on i = 1 and i = 4,
            // the two values where i % 3 is 1.
            EXPECT_EQ(bits, i % 3 == 1 ? 1 : 0) << "read " << i + 2;
            if (bits == 1) {
                flips.push_back(got);
            }
        }
        // Has to be fatal, as the next line indexes both entries. Both flips start from the same
        // clean data, so unequal results mean that different bits were flipped.
        ASSERT_EQ(flips.size(), 2u);
        EXPECT_NE(flips[0], flips[1]);
    }
}

// A window that narrows part way through the ROM: read commands before the offset show the
// whole window, those at it and past it the narrow one, then the fill.
TEST(EmulatedCartridgeFaultTest, TheWindowNarrowsFromItsOffsetOn) {
    constexpr std::uint32_t kNarrowFrom = 128 * kKiB;
    constexpr std::uint32_t kNarrow = 1024;
    const Bytes image = counting(256 * kKiB);
    struct Case {
        std::uint32_t rom_offset;
        std::uint32_t shown;
    };
    // The second case is the last full window before the limit: it starts at 0x1F000 and ends at
    // 0x1FFFF, one byte short of 0x20000. The third starts exactly at the limit, which must
    // already be narrow.
    const Case cases[] = {
        {0, kWide}, {kNarrowFrom - kWide, kWide}, {kNarrowFrom, kNarrow}, {192 * kKiB, kNarrow}};
    // These are the two models whose reads send an address for the window; a narrowing by ROM
    // offset depends on that address.
    for (const CartridgeKind model : {CartridgeKind::gbx, CartridgeKind::n64}) {
        CartridgeOptions options{image};
        options.window = kWide;
        options.narrow_from = kNarrowFrom;
        options.narrow_window = kNarrow;
        EmulatedCartridge cart(model, options);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(static_cast<int>(model)) + " at " +
                         std::to_string(c.rom_offset));
            if (model == CartridgeKind::gbx) {
                gbx_read(cart, c.rom_offset);
            } else {
                Packet packet = command(0x0210);
                put_le32(packet.data() + 3, emulator::kN64RomBase + c.rom_offset);
                cart.execute(packet.data());
            }
            const Bytes got = read_dump(cart, 0, kWide);
            const auto from = image.begin() + c.rom_offset;
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + c.shown, from));
            // With the full window the read ends where the fill would start, so got[c.shown] would
            // lie past the end of the vector.
            if (c.shown < kWide) {
                EXPECT_EQ(got[c.shown], static_cast<std::uint8_t>(emulator::kPastWindowFill[0]));
            }
        }
    }
}

// The tests above drive EmulatedCartridge directly. This one goes through the dumper's own read
// path, for which the fixture plugs in and attaches a complete emulated device.
class EmulatedCartridgeDeviceTest : public testing::DeviceTest {};

struct PowerCase {
    const char* identity;
    std::uint32_t address;
    // Decides how the power is cut: by a fault that waits for a packet, or by hand when the read
    // sends none that could trigger it.
    bool read_sends_a_command;
};

// A power cut as the read's command arrives (or, for the models whose reads send none, before
// the read) leaves the read with nothing, and the device is gone.
TEST_F(EmulatedCartridgeDeviceTest, APowerCutMidReadFailsTheReadOnEveryModel) {
    const std::vector<PowerCase> cases = {
        {"GBX_PCB02_FW100", 0x0100, true},   {"N64_PCB20_FW312", 0x10000100, true},
        {"SFC_PCB02_FW100", 0x808000, true}, {"FC2_PCB02_FW100", 0x8000, false},
        {"NES_PCB02_FW100", 0x8000, false},  {"PCE_PCB02_FW100", 0x0000, false},
    };
    for (const PowerCase& c : cases) {
        SCOPED_TRACE(c.identity);
        emulator::Options options;
        set_application_identity(options, c.identity);
        emulator::EmulatedPlatform& device = plug_in(options);
        ASSERT_TRUE(attach_device(0, 0));
        if (c.read_sends_a_command) {
            // Set after attaching, so that the packets sent until then are already counted. Count
            // plus one is the next packet, the read's own command; a fixed number would tie the
            // test to how many packets attaching takes.
            device.device_faults().power_lost_before = device.model().fault_packet_count(0) + 1;
        } else {
            device.power_off();
        }
        std::array<std::uint8_t, 16> buffer{};
        // A read cut off in this way must report zero bytes and not a partial count or stale data.
        EXPECT_EQ(CartridgeTable.read(c.address, buffer.data(), buffer.size()), 0u);
        EXPECT_FALSE(device.model().present(device.now_ms()));
    }
}

}  // namespace
}  // namespace cartflash
