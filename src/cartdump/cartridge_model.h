// What cartdump needs to know of one cartridge model: how its ROM is read, how big it is, what
// its header says and whether that checks, how its files are laid out and named, and which of
// how it feeds the write slot. Each model is one file (n64_model.cpp,
// gbx_model.cpp, sfc_model.cpp, pce_model.cpp, fc_models.cpp) and one row of the table in
// cartridge_models.cpp; nothing else in cartdump knows a model by name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/cartridge_table.h"
#include "rom/save_ram.h"
#include "rom/sfc_rom.h"

namespace cartflash::cartdump {

// One field of a header, for the text (`label`) and for --json (`key`).
struct HeaderField {
    std::string key;     // "game_code"
    std::string label;   // "Game code"
    std::string value;   // "NXXE"
    bool quoted = true;  // a string in JSON (false: a number)
};

// The header check's verdict.
enum class CheckVerdict {
    passed,       // everything that could be checked agrees
    failed,       // something disagrees: the file is kept, the exit status says so
    not_checked,  // the header can't be checked (an unknown boot chip); never guessed
};

// The verdict as --json names it: "ok", "failed", "not checked".
const char* verdict_name(CheckVerdict verdict);

struct HeaderReport {
    std::vector<HeaderField> fields;
    CheckVerdict verdict = CheckVerdict::not_checked;
    std::string summary;    // one line: what was checked and how it came out
    std::string title;      // for the file name; empty when the header has none
    std::string extension;  // the file's extension when the header decides it ("gbc"), else empty
};

// How the layout a ROM is read by was decided.
enum class LayoutSource {
    only,         // the model has one layout
    scored,       // the cartridge's header showed it
    given,        // --map named it
    none_scored,  // no header showed one: the model's first, and the check says so
};

struct LayoutChoice {
    int layout = 0;  // which of the model's layouts (SFC: rom::SfcLayout)
    LayoutSource source = LayoutSource::only;
};

// What a model found out about the cartridge before its ROM is read.
struct RomMap {
    int layout = 0;  // as LayoutChoice
    LayoutSource source = LayoutSource::only;
    std::uint32_t size = 0;  // the ROM's size in bytes; 0 while it is not known
};

// How many bytes from the ROM's start (in ROM order) each use of the header needs.
struct HeaderSpans {
    std::uint32_t title = 0;  // the title that names the file (0: the ROM has no header)
    std::uint32_t info = 0;   // cartdump info's check, which reads no more than the header
    std::uint32_t dump = 0;   // the dump's check (the whole ROM where a checksum covers it)
};

// How cartdump feeds a model's write slot (which slots a model has is the installation
// table's word: installed_slots()).
struct WriteReach {
    std::uint32_t batch = 0;  // data bytes per send
    std::uint64_t space = 0;  // the addresses the write slot takes: 0 up to this (exclusive)
};

// What a model knows of the cartridge's save before it is read.
struct SaveFacts {
    rom::SaveBoard board = rom::SaveBoard::pce;
    std::optional<rom::SfcHeader> header;  // SFC: the header at the layout's place, for the size
    std::string title;                     // for the file's name; empty: the cartridge has none
};

// Reads `buffer.size()` bytes of the ROM from `offset` (from the ROM's start); false when the
// device did not give them.
using RomRead = std::function<bool(std::uint32_t offset, std::span<std::uint8_t> buffer)>;

class CartridgeModel {
public:
    virtual ~CartridgeModel() = default;

    // "N64".
    virtual std::string_view name() const = 0;

    // Why `dump` can't read the ROM (one line); null when it can (the default).
    virtual const char* no_dump() const { return nullptr; }

    // How the write slot is fed; used only where installed_slots() says the model writes.
    virtual WriteReach write_reach() const { return {}; }

    // Whether vector_address is where the CPU's reset vector sits; false by default.
    virtual bool vector_is_reset() const { return false; }

    // Which of its layouts the cartridge uses; layout 0, LayoutSource::only for a model with
    // one. Failure: nullopt (a read failed).
    virtual std::optional<LayoutChoice> find_layout() const { return LayoutChoice{}; }

    // The layout --map names ("lorom"); nullopt for a name the model has no layout of (every
    // name, for a model with one layout).
    virtual std::optional<int> layout_named(std::string_view /*name*/) const {
        return std::nullopt;
    }

    // Whether the bytes read at `offset` (in bus order) are what the bus shows where no ROM
    // drives it; false by default (a model whose probe can't tell).
    virtual bool past_the_rom(std::uint32_t /*offset*/,
                              std::span<const std::uint8_t> /*data*/) const {
        return false;
    }

    // Reads ROM bytes in ROM order through the CartridgeTable's read slot: one read command and
    // one dump-file read, or one per part where the ROM's bytes sit apart on the bus. `offset`
    // counts from the ROM's start, which the slot reaches at rom_base. `map.size` 0: the size
    // is not known yet, and the bytes are those of the address space from the ROM's start.
    // By default the ROM sits in a row from rom_base: one read_bus.
    virtual bool read(const RomMap& map, std::uint32_t offset,
                      std::span<std::uint8_t> buffer) const;

    // Whether a read command makes the dump file show a window of the cartridge from its
    // address (GBX, N64): only kDefaultChunk bytes of it are promised, so a longer chunk must
    // be checked. False by default: the dump file is the model's address space itself.
    virtual bool shows_a_window() const { return false; }

    // Whether probe_size reads the ROM from its start in ROM order, as the dump does (SFC reads
    // up to the header's size): the dump then takes those bytes instead of reading them again.
    virtual bool probe_reads_the_rom() const { return false; }

    // The ROM's size, probed in reads of `chunk` bytes (`read` as read() with `map`, whose
    // size is 0). Failure: nullopt (a read failed).
    virtual std::optional<std::uint32_t> probe_size(const RomMap& map, std::uint32_t chunk,
                                                    const RomRead& read) const = 0;

    // The largest ROM of the model.
    virtual std::uint32_t largest_size() const = 0;

    // Sizes and chunk lengths must be multiples of this (the byte orders swap whole words); 1
    // by default.
    virtual std::uint32_t size_unit() const { return 1; }

    // How many bytes from the ROM's start the header's uses need; none by default (no header).
    virtual HeaderSpans header_spans(const RomMap& /*map*/) const { return {}; }

    // Checks the header of `rom` (the ROM's first bytes as the bus gives them): the whole ROM of
    // `map.size` bytes for a dump, fewer for info (what the model's checks need of the rest is
    // then said to be not checked).
    virtual HeaderReport check_header(std::span<const std::uint8_t> rom,
                                      const RomMap& map) const = 0;

    // The file layouts --byte-order names, the default first ("z64", "v64", "n64"); each is
    // also its file's extension, without the dot.
    virtual std::vector<std::string> file_formats() const = 0;

    // Where the cartridge keeps its save (SFC: by the layout of `map`).
    virtual rom::SaveBoard save_board(const RomMap& map) const = 0;

    // The save's board, and the header's title (and SFC header), read through the read slot
    // as far as they need. By default the title is the header check's over the header's title
    // span. Failure: nullopt (a read failed).
    virtual std::optional<SaveFacts> save_facts(const RomMap& map) const;

    // Turns bytes as the bus gives them into `format`, in place; by default they stay as they
    // are. The bytes start at a multiple of size_unit() in the ROM and their length is one too.
    virtual void to_file_format(std::span<std::uint8_t> /*data*/,
                                std::string_view /*format*/) const {}
};

// cartdump's side of `model`, the one attach_model() reported; null when cartdump has none.
const CartridgeModel* cartdump_model(Model model);

// The models, one file each.
const CartridgeModel& n64_model();  // n64_model.cpp
const CartridgeModel& gbx_model();  // gbx_model.cpp
const CartridgeModel& sfc_model();  // sfc_model.cpp
const CartridgeModel& pce_model();  // pce_model.cpp
const CartridgeModel& fc2_model();  // fc_models.cpp
const CartridgeModel& nes_model();  // fc_models.cpp

// Reads `buffer.size()` bytes at the bus address `address` through the CartridgeTable's read
// slot, in one read command; false when the device did not give them all.
bool read_bus(std::uint32_t address, std::span<std::uint8_t> buffer);

// Reads `buffer.size()` bytes from `offset` with `read`, at most `chunk` bytes a call.
bool read_in_chunks(std::uint32_t offset, std::span<std::uint8_t> buffer, std::uint32_t chunk,
                    const RomRead& read);

// Shared by the model files: `value` as "0x" and `digits` hex digits.
std::string hex_text(std::uint32_t value, int digits);

// Shared by the model files: `parts` one after the other, `separator` between two.
std::string joined(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace cartflash::cartdump
