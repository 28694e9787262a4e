// The commands, each run on an attached device under the device lock (run.cpp).
#pragma once

#include <optional>
#include <vector>

#include "cartdump/cartdump.h"
#include "cartdump/cartridge_model.h"
#include "cartdump/console.h"
#include "cartdump/file_names.h"
#include "cartdump/output_file.h"
#include "cartdump/stall_watch.h"
#include "rom/dat.h"

namespace cartflash::cartdump {

struct Report;  // backup_report.h

// What the session knows when a command starts.
struct Session {
    const Options& options;
    const CartridgeModel& model;
    const InstalledSlots slots;  // what the installation table put in the CartridgeTable
    const Console& console;
    const rom::DatFile* dat = nullptr;  // --dat, read before the device was touched
    // write's and restore-save's FILE, read before it too.
    const std::vector<std::uint8_t>* input = nullptr;
    // Where dump leaves its report for `backup` instead of writing --report; null: nowhere.
    Report* report = nullptr;
    StallWatch* watch = nullptr;  // told the cartridge address of each read, for its warning
};

int run_info(const Session& session);
int run_dump(const Session& session);
int run_read(const Session& session);
int run_write(const Session& session);         // write_command.cpp
int run_trace(const Session& session);         // trace_option_commands.cpp
int run_option(const Session& session);        // trace_option_commands.cpp
int run_backup_save(const Session& session);   // save_commands.cpp
int run_restore_save(const Session& session);  // save_commands.cpp
int run_backup(const Session& session);        // backup_command.cpp

// "0x" and eight hex digits.
std::string hex_address(std::uint32_t address);

// `model.read` at `map` as it is at each call (a dump learns the size on the way), false once
// Ctrl+C is seen; each read's cartridge address told to `watch` (when there is one).
RomRead interruptible_read(const CartridgeModel& model, const RomMap& map, StallWatch* watch);

// Why the device's reads or writes stopped: "interrupted" after Ctrl+C, else "the cartridge
// reader stopped answering".
std::string why_stopped();

// How a --chunk longer than the least every reader shows fared against the device.
enum class ChunkCheck { fits, too_long, device_gone };

// When `chunk` is longer than kDefaultChunk, reads `chunk` bytes at `offset` with one command
// and the same bytes kDefaultChunk at a time, each at its own address: a reader that shows
// less than `chunk` bytes after a read command gives other bytes past what it shows.
// `read(offset, buffer)` is one read command and one dump-file read.
ChunkCheck check_chunk(std::uint32_t chunk, std::uint32_t offset, const RomRead& read);

// What a failed command's line ends in about its output file: "; NAME removed" where a
// temporary file was removed, else "; nothing written".
std::string removed(const OutputFile& output);

// The error line for ChunkCheck::too_long.
std::string chunk_too_long(std::uint32_t chunk);

// `name` in `folder` (just `name` when `folder` is empty), with the system's separator between
// unless `folder` ends in '/' or that one; both kept byte for byte.
std::string in_folder(const std::string& folder, const std::string& name);

// The folder of `path`, as text: before its last '/' or system separator ("saves" of
// "saves/game.srm"), a root kept whole ("/", "C:\"), "" for a name alone.
std::string folder_of(const std::string& path);

}  // namespace cartflash::cartdump
