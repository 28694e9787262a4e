// Where a cartridge keeps its save (battery-backed RAM) on the bus that the reader's read
// command sees, how large the save is, how a board without one shows itself there, and how
// the save's files are named. Pure: no platform header, so it is tested and fuzzed alone.
//
// A save sits in runs of bus addresses in a row (one per bank on the SNES); save byte 0 is in
// the run `first_run` of the window, and the runs follow each other from there, wrapping to
// the window's lowest run. A save smaller than its window repeats through it (the RAM decodes
// fewer address lines), so the size is read, never the window.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/local_time.h"
#include "rom/sfc_rom.h"

namespace cartflash::rom {

// The boards whose saves sit in different places: the SNES by layout, the N64, the 6502
// models (FC2, NES), and the two whose saves the reader can't reach.
enum class SaveBoard { sfc_lorom, sfc_hirom, sfc_exhirom, n64, fc, gbx, pce };

// How the size of a board's save is found.
enum class SaveSizeRule {
    header,  // the SNES header's RAM-size byte: 1 KiB << n, 0 for none
    fixed,   // the window's `fixed_size` bytes, where the window does not show a board without
             // RAM (the N64's floating bus, the 6502 models' open bus)
    none,    // no save the reader's commands reach
};

struct SaveWindow {
    SaveBoard board;
    const char* name;          // "SFC LoROM"
    const char* what;          // "battery SRAM"
    std::uint32_t lowest;      // bus address of the window's lowest run
    std::uint32_t runs;        // runs in the window
    std::uint32_t first_run;   // the run (from the lowest) that holds save byte 0
    std::uint32_t run_bytes;   // bus addresses in a row per run
    std::uint32_t stride;      // from one run's first address to the next one's
    SaveSizeRule size_rule;    //
    std::uint32_t fixed_size;  // SaveSizeRule::fixed: the save's size
    const char* extension;     // the file's extension, without the dot
    bool writable;             // the reader has a write command that reaches it
    const char* no_save;       // why there is none: the line said when it is absent
};

// The row of `board` in the table of save windows (save_ram.cpp).
const SaveWindow& save_window(SaveBoard board);

// The board of each SNES layout.
SaveBoard sfc_save_board(SfcLayout layout);

// Whether `board` is one of the SNES layouts'.
bool is_sfc_board(SaveBoard board);

// The bytes the window holds: runs * run_bytes. The largest save the board can have.
std::uint32_t save_reach(SaveBoard board);

// The bus address of save byte `offset`; nothing past the window's reach (and on boards with
// no window).
std::optional<std::uint32_t> save_bus_address(SaveBoard board, std::uint32_t offset);

// The save byte that `bus_address` shows, before a smaller save's repeating; nothing outside
// the window.
std::optional<std::uint32_t> save_offset(SaveBoard board, std::uint32_t bus_address);

// One read or write of a save: `length` save bytes from `offset`, at bus addresses in a row
// from `address`.
struct SavePiece {
    std::uint32_t offset = 0;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    bool operator==(const SavePiece&) const = default;
};

// The save's first `size` bytes cut into pieces of at most `most` bytes (0 counts as 1), each
// within one run of the window, in save order. Empty when `size` is past the window's reach
// or the board has no window.
std::vector<SavePiece> save_pieces(SaveBoard board, std::uint32_t size, std::uint32_t most);

// What the size rule makes of a cartridge.
struct SaveSize {
    enum class Kind {
        found,  // `bytes` is the save's size
        none,   // the cartridge has no save the reader reaches: `why` says so
        wrong,  // the header or --size names no size the window can hold: `why` says so
    };
    Kind kind = Kind::none;
    std::uint32_t bytes = 0;
    std::string why;  // one line, for kind none and wrong
};

// The size of the save: `given` (--size) when there is one, else as the board's rule says
// (`header`: the SNES header read, when there is one). A size past the window's reach is wrong.
// A board with SaveSizeRule::fixed still has to be read to know whether RAM is there
// (save_absent).
SaveSize find_save_size(SaveBoard board, const std::optional<SfcHeader>& header,
                        std::optional<std::uint32_t> given);

// Open bus on the 6502 models: with nothing driving the data bus, a read gives the last byte
// it carried, the address's high byte. True when every byte of `data`, read from `address` on,
// is that (an empty span is true).
bool is_open_bus(std::uint32_t address, std::span<const std::uint8_t> data);

// Whether `data`, read from the save's first bus address on, is what the board shows where it
// has no RAM: the floating bus (N64), open bus (FC2, NES). Never on the SNES, whose header
// says whether RAM is there.
bool save_absent(SaveBoard board, std::span<const std::uint8_t> data);

// The save file's name: `base` (a title already made a file name; "cartridge" where there is
// none) and the board's extension: TITLE.srm (SNES), TITLE.sra (N64 SRAM, in the bus's order,
// big-endian), TITLE.sav (FC2, NES).
std::string save_file_name(std::string_view base, SaveBoard board);

// The name of the save a restore replaces, kept beside the file it restores:
// TITLE.before-restore-YYYYMMDD-HHMMSS.ext.
std::string before_restore_name(std::string_view base, SaveBoard board, const LocalTime& time);

}  // namespace cartflash::rom
