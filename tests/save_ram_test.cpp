// The save windows: where each board's save bytes sit on the bus (and back), the pieces a
// backup reads in, the size rules against the SNES header and --size, what a board without RAM
// shows, and the names of the files.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rom/save_ram.h"

namespace cartflash {
namespace {

using namespace cartflash::rom;

constexpr std::uint32_t KiB = 1024;

struct AddressCase {
    SaveBoard board;
    std::uint32_t offset;
    std::optional<std::uint32_t> bus;
};

//  board                  save offset     bus address
constexpr AddressCase kAddresses[] = {
    {SaveBoard::sfc_lorom, 0, 0x700000},
    {SaveBoard::sfc_lorom, 0x7FFF, 0x707FFF},
    {SaveBoard::sfc_lorom, 0x8000, 0x710000},
    {SaveBoard::sfc_lorom, 14 * 32 * KiB - 1, 0x7D7FFF},
    {SaveBoard::sfc_lorom, 14 * 32 * KiB, std::nullopt},
    {SaveBoard::sfc_hirom, 0, 0x306000},
    {SaveBoard::sfc_hirom, 0x1FFF, 0x307FFF},
    {SaveBoard::sfc_hirom, 0x2000, 0x316000},
    {SaveBoard::sfc_hirom, 128 * KiB - 1, 0x3F7FFF},
    {SaveBoard::sfc_hirom, 128 * KiB, 0x206000},  // past 128 KiB: banks 0x20..0x2F
    {SaveBoard::sfc_hirom, 256 * KiB - 1, 0x2F7FFF},
    {SaveBoard::sfc_hirom, 256 * KiB, std::nullopt},
    {SaveBoard::sfc_exhirom, 0, 0xB06000},
    {SaveBoard::sfc_exhirom, 0x2000, 0xB16000},
    {SaveBoard::sfc_exhirom, 128 * KiB - 1, 0xBF7FFF},
    {SaveBoard::sfc_exhirom, 128 * KiB, std::nullopt},
    {SaveBoard::n64, 0, 0x08000000},
    {SaveBoard::n64, 32 * KiB - 1, 0x08007FFF},
    {SaveBoard::n64, 32 * KiB, std::nullopt},
    {SaveBoard::fc, 0, 0x6000},
    {SaveBoard::fc, 8 * KiB - 1, 0x7FFF},
    {SaveBoard::fc, 8 * KiB, std::nullopt},
    {SaveBoard::gbx, 0, std::nullopt},
    {SaveBoard::pce, 0, std::nullopt},
};

TEST(SaveRamTest, SaveBytesSitWhereTheTableSays) {
    for (const AddressCase& c : kAddresses) {
        SCOPED_TRACE(std::string(save_window(c.board).name) + " offset " +
                     std::to_string(c.offset));
        EXPECT_EQ(save_bus_address(c.board, c.offset), c.bus);
        if (c.bus) {
            EXPECT_EQ(save_offset(c.board, *c.bus), c.offset);
        }
    }
}

TEST(SaveRamTest, AddressesOutsideTheWindowShowNoSaveByte) {
    struct Case {
        SaveBoard board;
        std::uint32_t bus;
    };
    //   board                  bus address: just outside a run or the window
    constexpr Case kOutside[] = {
        {SaveBoard::sfc_lorom, 0x6FFFFF},
        {SaveBoard::sfc_lorom, 0x708000},
        {SaveBoard::sfc_lorom, 0x7E0000},
        {SaveBoard::sfc_hirom, 0x205FFF},
        {SaveBoard::sfc_hirom, 0x208000},
        {SaveBoard::sfc_hirom, 0x406000},
        {SaveBoard::sfc_exhirom, 0x306000},
        {SaveBoard::sfc_exhirom, 0xB08000},
        {SaveBoard::n64, 0x07FFFFFF},
        {SaveBoard::n64, 0x08008000},
        {SaveBoard::fc, 0x5FFF},
        {SaveBoard::fc, 0x8000},
        {SaveBoard::gbx, 0},
        {SaveBoard::pce, 0x6000},
    };
    for (const Case& c : kOutside) {
        SCOPED_TRACE(c.bus);
        EXPECT_EQ(save_offset(c.board, c.bus), std::nullopt);
    }
}

TEST(SaveRamTest, PiecesCoverTheSaveInOrderWithinOneRunEach) {
    struct Case {
        SaveBoard board;
        std::uint32_t size;
        std::uint32_t most;
        std::size_t pieces;
    };
    //   board                 size         most  pieces
    constexpr Case kCases[] = {
        {SaveBoard::sfc_lorom, 2 * KiB, 512, 4},    {SaveBoard::sfc_lorom, 64 * KiB, 65536, 2},
        {SaveBoard::sfc_hirom, 32 * KiB, 65536, 4}, {SaveBoard::sfc_hirom, 8 * KiB + 1, 8192, 2},
        {SaveBoard::n64, 32 * KiB, 512, 64},        {SaveBoard::fc, 8 * KiB, 256, 32},
        {SaveBoard::fc, 8 * KiB, 4096, 2},          {SaveBoard::fc, 100, 0, 100},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(save_window(c.board).name) + " " + std::to_string(c.size));
        const std::vector<SavePiece> pieces = save_pieces(c.board, c.size, c.most);
        EXPECT_EQ(pieces.size(), c.pieces);
        std::uint32_t next = 0;
        for (const SavePiece& piece : pieces) {
            EXPECT_EQ(piece.offset, next);
            EXPECT_LE(piece.length, std::max<std::uint32_t>(c.most, 1));
            EXPECT_EQ(save_bus_address(c.board, piece.offset), piece.address);
            EXPECT_EQ(save_offset(c.board, piece.address + piece.length - 1),
                      piece.offset + piece.length - 1);
            next += piece.length;
        }
        EXPECT_EQ(next, c.size);
    }
    EXPECT_TRUE(save_pieces(SaveBoard::fc, 8 * KiB + 1, 256).empty());
    EXPECT_TRUE(save_pieces(SaveBoard::gbx, 8 * KiB, 256).empty());
}

SfcHeader header_with_ram(std::uint8_t code) {
    SfcHeader header;
    header.ram_size_code = code;
    return header;
}

TEST(SaveRamTest, TheSizeComesFromTheHeaderTheWindowOrTheCommandLine) {
    using Kind = SaveSize::Kind;
    struct Case {
        const char* what;
        SaveBoard board;
        std::optional<SfcHeader> header;
        std::optional<std::uint32_t> given;
        Kind kind;
        std::uint32_t bytes;
    };
    const Case cases[] = {
        {"RAM byte 3", SaveBoard::sfc_lorom, header_with_ram(3), std::nullopt, Kind::found,
         8 * KiB},
        {"RAM byte 1", SaveBoard::sfc_hirom, header_with_ram(1), std::nullopt, Kind::found,
         2 * KiB},
        {"RAM byte 0", SaveBoard::sfc_lorom, header_with_ram(0), std::nullopt, Kind::none, 0},
        {"RAM byte 0, --size", SaveBoard::sfc_lorom, header_with_ram(0), 4096, Kind::found, 4096},
        {"RAM byte 14", SaveBoard::sfc_lorom, header_with_ram(14), std::nullopt, Kind::wrong, 0},
        {"HiROM 512 KiB", SaveBoard::sfc_hirom, header_with_ram(9), std::nullopt, Kind::wrong, 0},
        {"ExHiROM 128 KiB", SaveBoard::sfc_exhirom, header_with_ram(7), std::nullopt, Kind::found,
         128 * KiB},
        {"no header", SaveBoard::sfc_lorom, std::nullopt, std::nullopt, Kind::wrong, 0},
        {"N64", SaveBoard::n64, std::nullopt, std::nullopt, Kind::found, 32 * KiB},
        {"N64 --size past", SaveBoard::n64, std::nullopt, 32 * KiB + 1, Kind::wrong, 0},
        {"NES", SaveBoard::fc, std::nullopt, std::nullopt, Kind::found, 8 * KiB},
        {"NES --size", SaveBoard::fc, std::nullopt, 2048, Kind::found, 2048},
        {"GBX", SaveBoard::gbx, std::nullopt, std::nullopt, Kind::none, 0},
        {"PCE --size", SaveBoard::pce, std::nullopt, 2048, Kind::none, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SaveSize size = find_save_size(c.board, c.header, c.given);
        EXPECT_EQ(size.kind, c.kind);
        EXPECT_EQ(size.bytes, c.bytes);
        EXPECT_EQ(size.why.empty(), c.kind == Kind::found) << size.why;
        EXPECT_EQ(size.why.find('\n'), std::string::npos);
    }
}

TEST(SaveRamTest, ABoardWithoutRamIsToldByWhatItsBusShows) {
    std::vector<std::uint8_t> open_bus(8 * KiB);
    for (std::uint32_t i = 0; i < open_bus.size(); ++i) {
        open_bus[i] = static_cast<std::uint8_t>((0x6000 + i) >> 8);
    }
    std::vector<std::uint8_t> floating(32 * KiB);
    for (std::uint32_t i = 0; i < floating.size(); i += 2) {
        floating[i] = static_cast<std::uint8_t>((0x08000000 + i) >> 8);
        floating[i + 1] = static_cast<std::uint8_t>(0x08000000 + i);
    }
    EXPECT_TRUE(save_absent(SaveBoard::fc, open_bus));
    EXPECT_TRUE(save_absent(SaveBoard::n64, floating));
    EXPECT_FALSE(save_absent(SaveBoard::n64, open_bus));
    EXPECT_FALSE(save_absent(SaveBoard::fc, floating));
    // One byte of RAM that differs is RAM.
    open_bus[4000] ^= 1;
    floating[30000] ^= 0x80;
    EXPECT_FALSE(save_absent(SaveBoard::fc, open_bus));
    EXPECT_FALSE(save_absent(SaveBoard::n64, floating));
    // The SNES header says whether RAM is there; its window is never taken for none.
    EXPECT_FALSE(save_absent(SaveBoard::sfc_lorom, std::vector<std::uint8_t>(2 * KiB, 0x2D)));
}

TEST(SaveRamTest, FilesAreNamedByTitleAndBoard) {
    EXPECT_EQ(save_file_name("MADE UP", SaveBoard::sfc_hirom), "MADE UP.srm");
    EXPECT_EQ(save_file_name("MADE UP", SaveBoard::n64), "MADE UP.sra");
    EXPECT_EQ(save_file_name("cartridge", SaveBoard::fc), "cartridge.sav");
    const LocalTime time{2026, 3, 7, 9, 5, 2};
    EXPECT_EQ(before_restore_name("MADE UP", SaveBoard::sfc_lorom, time),
              "MADE UP.before-restore-20260307-090502.srm");
    EXPECT_EQ(before_restore_name("cartridge", SaveBoard::fc, time),
              "cartridge.before-restore-20260307-090502.sav");
    EXPECT_EQ(readable_time(time), "2026-03-07 09:05:02");
}

}  // namespace
}  // namespace cartflash
