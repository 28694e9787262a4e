// What cartdump needs to know of one cartridge model: how its ROM is read, how big it is, what
// its header says and whether that checks, how its files are laid out and named, and which of
// the CartridgeTable's other slots it fills. Each model is one file (n64_model.cpp,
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

// What a model found out about the cartridge before its ROM is read.
struct RomMap {
    int layout = 0;          // which of the model's layouts the ROM uses (SFC: rom::SfcLayout)
    std::uint32_t size = 0;  // the ROM's size in bytes; 0 while it is not known
};

// How many bytes from the ROM's start (in ROM order) each use of the header needs.
struct HeaderSpans {
    std::uint32_t title = 0;  // the title that names the file (0: the ROM has no header)
    std::uint32_t info = 0;   // cartdump info's check, which reads no more than the header
    std::uint32_t dump = 0;   // the dump's check (the whole ROM where a checksum covers it)
};

// Which of the CartridgeTable's other slots a model fills, and what they reach.
struct ModelSlots {
    // Why `dump` can't read the ROM (one line); null when it can.
    const char* no_dump = nullptr;
    // Data bytes per send of the write slot; 0 when the model has no writer (write_nothing).
    std::uint32_t write_batch = 0;
    // The addresses the write slot takes: 0 up to this (exclusive).
    std::uint64_t write_space = 0;
    bool page_dump = false;     // dump_page
    bool reset_vector = false;  // vector_address is where the CPU's reset vector sits
    bool option = false;        // set_option
    bool cart_info = false;     // show_cart_info
};

// Reads `buffer.size()` bytes of the ROM from `offset` (from the ROM's start); false when the
// device did not give them.
using RomRead = std::function<bool(std::uint32_t offset, std::span<std::uint8_t> buffer)>;

class CartridgeModel {
public:
    virtual ~CartridgeModel() = default;

    // "N64".
    virtual std::string_view name() const = 0;

    // The model this is, as attach_device recognised it.
    virtual Model model() const = 0;

    // The first identity bytes of a device of this model ("N64_PCB20_FW").
    virtual std::string_view identity_key() const = 0;

    // The slots beyond `read` that the model fills; none by default.
    virtual ModelSlots slots() const { return {}; }

    // Which of its layouts the cartridge uses, read in reads of at most `chunk` bytes; 0 for
    // a model with one. Failure: nullopt (a read failed).
    virtual std::optional<int> find_layout(std::uint32_t /*chunk*/) const { return 0; }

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

    // Turns bytes as the bus gives them into `format`, in place; by default they stay as they
    // are. The bytes start at a multiple of size_unit() in the ROM and their length is one too.
    virtual void to_file_format(std::span<std::uint8_t> /*data*/,
                                std::string_view /*format*/) const {}
};

// The model of the attached device, from DeviceIdentity; null when cartdump can't read it.
const CartridgeModel* attached_model();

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
