// cartdump: backs up the cartridge in the reader. Its commands (info, dump, read, write, trace,
// option, backup-save, restore-save, backup), their options, the exit statuses, and the pieces
// they are made of: the host services (host.h), the cartridge models (cartridge_model.h), the
// output file and the progress line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cartflash::cartdump {

// ---- Exit status ---------------------------------------------------------------------------

inline constexpr int kExitDone = 0;         // done, and every check that could be made passed
inline constexpr int kExitFailed = 1;       // no device, not readable, device gone, I/O, disk
inline constexpr int kExitUsage = 2;        // the command line is wrong
inline constexpr int kExitCheckFailed = 3;  // the file was written, but a check disagreed

// ---- Options -------------------------------------------------------------------------------

// After a read command the device shows at least this much of the cartridge in its dump file;
// a longer chunk is an assumption about the device.
inline constexpr std::uint32_t kDefaultChunk = 512;
inline constexpr std::uint32_t kLargestChunk = 65536;  // the dump file's size
// Shorter chunks only multiply the read commands (an N64 header is 64 bytes).
inline constexpr std::uint32_t kSmallestChunk = 64;
// A DAT larger than this is no DAT of one console.
inline constexpr std::size_t kLargestDat = 64u << 20;

// The largest FILE `write` takes: the 24-bit address space of the widest writer.
inline constexpr std::size_t kLargestWriteFile = 16u << 20;
// The largest FILE `restore-save` takes: more than any save window holds.
inline constexpr std::size_t kLargestSaveFile = 1u << 20;

enum class Command { info, dump, read, write, trace, option, backup_save, restore_save, backup };

struct Options {
    Command command = Command::info;
    // Global.
    std::string drive;  // empty: scan
    bool quiet = false;
    std::string record;  // --record: the session written down in this new file; empty: none
    // info, dump.
    bool json = false;
    // --chunk: `chunk_auto` (--chunk auto, the default) lets dump and read find the chunk
    // (chunk_reader.h); `chunk` is the length given, and what the other commands use.
    std::uint32_t chunk = kDefaultChunk;
    bool chunk_auto = true;
    // --map (also on the save commands and backup): the layout to read by; empty: the
    // cartridge's header decides.
    std::string map;
    // dump, read.
    std::string output;  // empty: named from the header (dump only)
    bool force = false;
    // dump.
    std::optional<std::uint32_t> size;
    std::string dat;
    bool verify = false;
    std::string byte_order;  // empty: the model's default
    // read, write, trace.
    std::uint32_t address = 0;
    // read.
    std::uint32_t length = 0;
    // write.
    std::string input;
    bool no_verify = false;
    // dump, backup-save: the report's file; empty: none.
    std::string report;
    // restore-save (its FILE is `input`).
    bool no_backup = false;
    // backup: the folder; empty: the host's default.
    std::string folder;
    // dump: the folder its file goes into when it is named from the header (backup's).
    std::string output_folder;
    // trace.
    bool reset = false;
    // option.
    std::uint32_t value = 0;
};

enum class ParseOutcome { run, exit };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::exit;
    Options options;
    int exit_status = kExitUsage;  // for ParseOutcome::exit
    std::string text;              // what to print for ParseOutcome::exit (help, version, error)
    bool error = false;            // `text` is an error line
};

// Reads the command line. Never throws; a wrong one gives one line and kExitUsage.
ParseResult parse_options(int argc, const char* const* argv);

// ---- Running -------------------------------------------------------------------------------

// The program: parse, then run the command. Result: the exit status.
int cartdump_main(int argc, const char* const* argv);

// One command on the device: takes the device lock, attaches the device, runs `options`.
// Result: the exit status.
int run_command(const Options& options);

}  // namespace cartflash::cartdump
