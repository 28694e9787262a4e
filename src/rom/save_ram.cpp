// The table of save windows, their bus addresses and pieces, the size rules and the names.
#include "rom/save_ram.h"

#include <algorithm>
#include <array>

#include "rom/n64_rom.h"

namespace cartflash::rom {

namespace {

constexpr std::uint32_t kBankStride = 0x10000;  // SNES banks: 64 KiB of bus each
constexpr std::uint32_t kKiB = 1024;
// Equals the N64 row's one run of 0x8000 bytes. find_save_size returns a row's fixed size without
// comparing it with the reach, so each fixed size must stay within runs times run bytes, or
// save_pieces would answer it with an empty list.
constexpr std::uint32_t kN64SramBytes = 32 * kKiB;  // 256 Kbit
constexpr std::uint32_t kFcPrgRamBytes = 8 * kKiB;
constexpr std::uint32_t kAddressHighShift = 8;  // open bus: the address's high byte
constexpr std::uint32_t kByteMask = 0xFF;

// What is said where a board has no save the reader reaches.
constexpr const char* kNoSfcSave = "the header's RAM-size byte is 0: the cartridge keeps no save";
// Names the bus range of the N64 row in words; a change to that row's address or length has to be
// made here too.
constexpr const char* kNoN64Sram =
    "no SRAM: the bus floats at 0x08000000-0x08007FFF. The cartridge keeps no save there, or "
    "keeps it in FlashRAM (which needs a command written to the cartridge) or EEPROM (on the "
    "serial line), which this reader's commands can't reach";
constexpr const char* kNoPrgRam =
    "no PRG RAM: 0x6000-0x7FFF reads as open bus (each byte the address's high byte), so the "
    "cartridge keeps no save";
constexpr const char* kGbxOutOfReach =
    "the GBX reader's read command takes ROM addresses only: a Game Boy save is out of its reach";
constexpr const char* kPceNoSave = "HuCards hold no save";

constexpr SaveSizeRule kHeader = SaveSizeRule::header;
constexpr SaveSizeRule kFixed = SaveSizeRule::fixed;
constexpr SaveSizeRule kNone = SaveSizeRule::none;

// Where each board keeps its save on the bus the reader's read command sees (SaveWindow: runs and
// their first run, the bytes of a run and the stride between runs; "write": the reader has a
// write command for it; "none": what is said where there is none):
//   SFC LoROM    banks 0x70-0x7D, offsets 0x0000-0x7FFF (32 KiB a bank), bank 0x70 first
//   SFC HiROM    banks 0x20-0x3F, offsets 0x6000-0x7FFF (8 KiB a bank), bank 0x30 first: a
//                save of up to 128 KiB shows in bank 0x20 what it shows in bank 0x30
//   SFC ExHiROM  banks 0xB0-0xBF, offsets 0x6000-0x7FFF
//   N64          bus 0x08000000-0x08007FFF, read command only
//   FC2/NES      CPU 0x6000-0x7FFF
// clang-format off
//   board                   name           what               lowest      runs first bytes   stride       size     fixed           ext    write  none
constexpr std::array<SaveWindow, 7> kSaveWindows{{
    {SaveBoard::sfc_lorom,   "SFC LoROM",   "battery SRAM",    0x700000,   14,  0,    0x8000, kBankStride, kHeader, 0,              "srm", true,  kNoSfcSave},
    {SaveBoard::sfc_hirom,   "SFC HiROM",   "battery SRAM",    0x206000,   32,  16,   0x2000, kBankStride, kHeader, 0,              "srm", true,  kNoSfcSave},
    {SaveBoard::sfc_exhirom, "SFC ExHiROM", "battery SRAM",    0xB06000,   16,  0,    0x2000, kBankStride, kHeader, 0,              "srm", true,  kNoSfcSave},
    {SaveBoard::n64,         "N64",         "SRAM (256 Kbit)", 0x08000000, 1,   0,    0x8000, 0,           kFixed,  kN64SramBytes,  "sra", false, kNoN64Sram},
    {SaveBoard::fc,          "FC2/NES",     "battery PRG RAM", 0x6000,     1,   0,    0x2000, 0,           kFixed,  kFcPrgRamBytes, "sav", true,  kNoPrgRam},
    {SaveBoard::gbx,         "GBX",         "",                0,          0,   0,    0,      0,           kNone,   0,              "sav", false, kGbxOutOfReach},
    {SaveBoard::pce,         "PCE",         "",                0,          0,   0,    0,      0,           kNone,   0,              "sav", false, kPceNoSave},
}};
// clang-format on

}  // namespace

// The reference points into the constant table, so it stays valid for the whole run. A board
// without a row gets the last row, whose rule is none and whose zero runs make every reach and
// address test refuse it.
const SaveWindow& save_window(SaveBoard board) {
    const auto row = std::find_if(kSaveWindows.begin(), kSaveWindows.end(),
                                  [board](const SaveWindow& w) { return w.board == board; });
    return row != kSaveWindows.end() ? *row : kSaveWindows.back();
}

SaveBoard sfc_save_board(SfcLayout layout) {
    switch (layout) {
        case SfcLayout::lorom:
            return SaveBoard::sfc_lorom;
        case SfcLayout::hirom:
            return SaveBoard::sfc_hirom;
        case SfcLayout::exhirom:
            return SaveBoard::sfc_exhirom;
    }
    // A value that none of the cases names is given the LoROM window.
    return SaveBoard::sfc_lorom;
}

bool is_sfc_board(SaveBoard board) {
    return board == SaveBoard::sfc_lorom || board == SaveBoard::sfc_hirom ||
           board == SaveBoard::sfc_exhirom;
}

// Gaps between runs don't count: LoROM gives 14 * 0x8000 = 458752 bytes, HiROM 32 * 0x2000 =
// 262144. A board with no window gives 0.
std::uint32_t save_reach(SaveBoard board) {
    const SaveWindow& window = save_window(board);
    return window.runs * window.run_bytes;
}

// Turns an offset in the save file into a bus address. On HiROM, offset 0x2004 is byte 4 of the
// second run: (16 + 1) % 32 = 17, so 0x206000 + 17 * 0x10000 + 4 = 0x316004. At offset 0x20000 the
// run number wraps to 0, which is bank 0x20.
std::optional<std::uint32_t> save_bus_address(SaveBoard board, std::uint32_t offset) {
    const SaveWindow& window = save_window(board);
    // Also keeps the divisions below from dividing by zero: a board with no runs has reach 0, so
    // every offset returns here.
    if (offset >= save_reach(board)) {
        return std::nullopt;
    }
    const std::uint32_t run = (window.first_run + offset / window.run_bytes) % window.runs;
    return window.lowest + run * window.stride + offset % window.run_bytes;
}

// The inverse of save_bus_address, nullopt for an address outside the window or in a gap between
// runs. HiROM 0x316004 lies 0x110004 above the lowest address: run 17, byte 4, which is second in
// file order, so offset 0x2004.
std::optional<std::uint32_t> save_offset(SaveBoard board, std::uint32_t bus_address) {
    const SaveWindow& window = save_window(board);
    if (window.runs == 0 || bus_address < window.lowest) {
        return std::nullopt;
    }
    const std::uint32_t from_lowest = bus_address - window.lowest;
    // A window of one run has stride 0, which can't be divided by; its whole distance from the
    // lowest address then counts as the position within run 0.
    const std::uint32_t run = window.stride == 0 ? 0 : from_lowest / window.stride;
    const std::uint32_t within = from_lowest - run * window.stride;
    // The second test catches the gaps: LoROM 0x708000 is in bank 0x70 but 0x8000 bytes into it,
    // just past that bank's run.
    if (run >= window.runs || within >= window.run_bytes) {
        return std::nullopt;
    }
    // Adding the run count first keeps the unsigned subtraction from going below zero for runs
    // that lie before the first one, such as HiROM bank 0x20: (0 + 32 - 16) % 32 = 16.
    const std::uint32_t order = (run + window.runs - window.first_run) % window.runs;
    return order * window.run_bytes + within;
}

// Cuts a save into transfers of at most `most` bytes, in file order and without gaps. A piece
// stops at the end of its run, because the next file byte is in another bank. LoROM with size
// 0x10000 and most 0x6000 gives lengths 0x6000, 0x2000, 0x6000, 0x2000 from 0x700000, 0x706000,
// 0x710000 and 0x716000. The list is empty for size 0, a size above the reach or a board with no
// window.
std::vector<SavePiece> save_pieces(SaveBoard board, std::uint32_t size, std::uint32_t most) {
    std::vector<SavePiece> pieces;
    const SaveWindow& window = save_window(board);
    if (window.runs == 0 || size > save_reach(board)) {
        return pieces;
    }
    // A limit of 0 would make pieces of length 0, and the loop would never advance.
    most = std::max<std::uint32_t>(most, 1);
    for (std::uint32_t offset = 0; offset < size;) {
        const std::uint32_t run_left = window.run_bytes - offset % window.run_bytes;
        const std::uint32_t length = std::min({most, run_left, size - offset});
        // The address always has a value here, since offset is below size and size is within the
        // reach.
        pieces.push_back({offset, *save_bus_address(board, offset), length});
        offset += length;
    }
    return pieces;
}

// Sources are asked in order: a board that can't have a save, then the given size, then the
// board's fixed size, then the header's RAM-size byte. The given size therefore overrides both
// others, but can't make a save on GBX or PCE. Where there is no save, `kind` keeps its initial
// value and `why` carries the board's text.
SaveSize find_save_size(SaveBoard board, const std::optional<SfcHeader>& header,
                        std::optional<std::uint32_t> given) {
    const SaveWindow& window = save_window(board);
    SaveSize result;
    if (window.size_rule == SaveSizeRule::none) {
        result.why = window.no_save;
        return result;
    }
    const std::uint32_t reach = save_reach(board);
    const auto too_large = [&](std::uint32_t bytes, const std::string& whose) {
        result.kind = SaveSize::Kind::wrong;
        result.why = whose + std::to_string(bytes) + " bytes, more than the " + window.name +
                     " save window holds (" + std::to_string(reach) + " bytes)";
        return result;
    };
    if (given) {
        if (*given == 0 || *given > reach) {
            return too_large(*given, "--size is ");
        }
        result.kind = SaveSize::Kind::found;
        result.bytes = *given;
        return result;
    }
    if (window.size_rule == SaveSizeRule::fixed) {
        result.kind = SaveSize::Kind::found;
        result.bytes = window.fixed_size;
        return result;
    }
    if (!header) {
        result.kind = SaveSize::Kind::wrong;
        result.why =
            "no SNES header scores, so its RAM-size byte is unknown: give the save's "
            "size with --size";
        return result;
    }
    const std::optional<std::uint32_t> stated = header->ram_size();
    if (!stated) {
        result.kind = SaveSize::Kind::wrong;
        result.why = "the header's RAM-size byte " + std::to_string(header->ram_size_code) +
                     " names no size: give the save's size with --size";
        return result;
    }
    // A stated size of 0 is an answer, not an error, unlike a byte that names no size, which asks
    // the user for --size.
    if (*stated == 0) {
        result.why = window.no_save;
        return result;
    }
    if (*stated > reach) {
        return too_large(*stated, "the header's RAM-size byte says ");
    }
    result.kind = SaveSize::Kind::found;
    result.bytes = *stated;
    return result;
}

// Each byte is compared with bits 8 to 15 of its own address: from 0x6000 on, 256 bytes of 0x60,
// then 256 of 0x61. An empty span is true.
bool is_open_bus(std::uint32_t address, std::span<const std::uint8_t> data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto high =
            static_cast<std::uint8_t>(((address + i) >> kAddressHighShift) & kByteMask);
        if (data[i] != high) {
            return false;
        }
    }
    return true;
}

// `data` must have been read from the window's lowest address on, since the expected bus pattern
// is worked out from there. An empty read counts as absent on N64 and FC.
bool save_absent(SaveBoard board, std::span<const std::uint8_t> data) {
    const SaveWindow& window = save_window(board);
    switch (board) {
        case SaveBoard::n64:
            return is_floating_bus(window.lowest, data);
        case SaveBoard::fc:
            return is_open_bus(window.lowest, data);
        case SaveBoard::sfc_lorom:
        case SaveBoard::sfc_hirom:
        case SaveBoard::sfc_exhirom:
            // No bus pattern is tested for these boards; their missing save is told by the
            // header's RAM size in find_save_size.
            return false;
        case SaveBoard::gbx:
        case SaveBoard::pce:
            break;
    }
    return true;
}

// The extension is appended, not exchanged: base "game" on LoROM gives "game.srm", and "game.sfc"
// gives "game.sfc.srm".
std::string save_file_name(std::string_view base, SaveBoard board) {
    return std::string(base) + "." + save_window(board).extension;
}

// The time goes before the extension, so the name still ends like the board's other save files.
std::string before_restore_name(std::string_view base, SaveBoard board, const LocalTime& time) {
    return std::string(base) + ".before-restore-" + compact_time(time) + "." +
           save_window(board).extension;
}

}  // namespace cartflash::rom
