// cartemu's command line, read with CLI11. CLI11 reports through exceptions; they are caught
// in parse_cartemu_options alone and become a one-line error. CLI11 only splits the words:
// each option's value is then taken by its row of the table below, in the order given, so
// that the last of a repeated option wins and the log's note lists them as given.
#include "emulator/cartemu/cartemu_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <limits>
#include <map>

#include "emulator/cartemu/cartemu_option_values.h"
#include "emulator/cartemu/state_file.h"

namespace cartflash::emulator {

namespace {

constexpr std::uint32_t kLongestRebootMs = 600000;  // ten minutes
constexpr std::uint32_t kLargestVersion = 9999;     // four digits fit the identity
constexpr std::uint32_t kLargestMisc = 0xFF;

ParseResult failure(std::string message) {
    ParseResult result;
    result.outcome = ParseOutcome::error;
    result.error = std::move(message);
    return result;
}

// The largest packet, send or read number an option takes (they count from 1).
constexpr std::uint32_t kLargestCount = std::numeric_limits<std::uint32_t>::max();

// The options. Columns: long name, whether it takes a value, its short letter (0: none), and
// what it does with the value.
struct OptionRow {
    const char* name;
    bool takes_value;
    char letter;
    ApplyOption apply;
};
constexpr bool kValue = true;
constexpr bool kFlag = false;
const OptionRow kOptionTable[] = {
    {"identity", kValue, 0,
     [](Scan& s, const char* v) {
         std::string error = take_identity(s.options.config.application_identity, "--identity", v);
         s.options.initial.application_identity = v;
         s.options.overridden_by_state.push_back("--identity");
         return error;
     }},
    {"bootloader-identity", kValue, 0,
     [](Scan& s, const char* v) {
         return take_identity(s.options.config.bootloader_identity, "--bootloader-identity", v);
     }},
    {"serial", kValue, 0,
     [](Scan& s, const char* v) -> std::string {
         const auto serial = parse_serial(v);
         if (!serial) {
             return rejected("--serial", v, "not 16 hexadecimal digits");
         }
         s.options.initial.serial = *serial;
         s.options.overridden_by_state.push_back("--serial");
         return {};
     }},
    {"reboot-ms", kValue, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.config.reboot_ms, "--reboot-ms", v, 0, kLongestRebootMs,
                            "not a number of milliseconds from 0 to 600000");
     }},
    {"new-version", kValue, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.config.new_version, "--new-version", v, 0, kLargestVersion,
                            "not a version from 0 to 9999");
     }},
    {"mode", kValue, 0,
     [](Scan& s, const char* v) -> std::string {
         if (std::string_view(v) == "application") {
             s.options.mode = Mode::application;
         } else if (std::string_view(v) == "bootloader") {
             s.options.mode = Mode::bootloader;
         } else {
             return rejected("--mode", v, "neither application nor bootloader");
         }
         return {};
     }},
    {"flash", kValue, 0, take_flash},
    {"stale-blocks", kValue, 0,
     [](Scan& s, const char* v) -> std::string {
         s.stale = parse_blocks(v);
         if (!s.stale) {
             return rejected("--stale-blocks", v, "not a list of block numbers from 0 to 29");
         }
         s.options.overridden_by_state.push_back("--stale-blocks");
         return {};
     }},
    {"state", kValue, 0, take_state},
    {"cartridge", kValue, 0, take_cartridge},
    {"save", kValue, 0, take_save},
    {"misc", kValue, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.config.cartridge.misc, "--misc", v, 0, kLargestMisc,
                            "not a byte (0 to 255, or 0x00 to 0xFF)");
     }},
    {"sfc-map", kValue, 0,
     [](Scan& s, const char* v) -> std::string {
         const auto map = sfc_map_named(v);
         if (!map) {
             return rejected("--sfc-map", v, "none of lorom, hirom, exhirom");
         }
         s.options.config.cartridge.sfc_map = *map;
         return {};
     }},
    {"window", kValue, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.config.cartridge.window, "--window", v, 1,
                            kWindowedDumpFileSize, "not a byte count from 1 to 65536");
     }},
    {"narrow-window", kValue, 0, take_narrow_window},
    {"flaky-reads", kValue, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.config.cartridge.flaky_reads, "--flaky-reads", v, 1,
                            kLargestCount, "not a count of reads from 1 on");
     }},
    {"block-never-verifies", kValue, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.faults.block_never_verifies, "--block-never-verifies", v, 0,
                            kFlashBlockCount - 1, "not a block number from 0 to 29");
     }},
    {"never-comes-back", kFlag, 0,
     [](Scan& s, const char*) {
         s.options.faults.stays_away_after_reboot = true;
         return std::string();
     }},
    {"power-lost-before", kValue, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.faults.power_lost_before, "--power-lost-before", v, 1,
                            kLargestCount, "not a packet number from 1 on");
     }},
    {"torn-bytes", kValue, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.faults.torn_bytes, "--torn-bytes", v, 0, kPacketSize,
                            "not a byte count from 0 to 512");
     }},
    {"power-lost-after", kValue, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.faults.power_lost_after, "--power-lost-after", v, 1,
                            kLargestCount, "not a packet number from 1 on");
     }},
    {"fail-flush", kValue, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.volume_faults.fail_flush, "--fail-flush", v, 1, kLargestCount,
                            "not a send number from 1 on");
     }},
    {"log", kValue, 0,
     [](Scan& s, const char* v) {
         s.options.log_path = absolute_path(v);
         return std::string();
     }},
    {"replay", kValue, 0,
     [](Scan& s, const char* v) {
         s.options.replay_path = absolute_path(v);
         return std::string();
     }},
    {"ready-fd", kValue, 0, take_ready_fd},
    {"check", kFlag, 0,
     [](Scan& s, const char*) {
         s.options.check = true;
         return std::string();
     }},
    {"foreground", kFlag, 'f',
     [](Scan& s, const char*) {
         s.options.serve.foreground = true;
         return std::string();
     }},
    {"debug", kFlag, 'd',
     [](Scan& s, const char*) {
         s.options.serve.debug = true;
         s.options.serve.foreground = true;
         return std::string();
     }},
    {"help", kFlag, 'h',
     [](Scan& s, const char*) {
         s.stop = ParseOutcome::help;
         return std::string();
     }},
    {"version", kFlag, 0,
     [](Scan& s, const char*) {
         s.stop = ParseOutcome::version;
         return std::string();
     }},
};
// What CLI11 records for a flag given without a value ("--flag=3" records "3").
constexpr std::string_view kBareFlag = "true";

// The line for what CLI11 refused: a missing value, or anything else in CLI11's words.
std::string refused(const CLI::ParseError& error) {
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        // CLI11 starts the line with the option's name: "--log: 1 required TEXT missing".
        const std::string text = error.what();
        return text.substr(0, text.find(':')) + " needs a value";
    }
    return std::string(error.what()) + " (see --help)";
}

// The values in the order given; a repeated option takes its values one by one. Stops at the
// first value refused (its line) and at --help or --version (scan.stop).
std::string take_values(const CLI::App& app,
                        const std::map<const CLI::Option*, const OptionRow*>& rows, Scan& scan) {
    std::map<const CLI::Option*, std::size_t> taken;
    for (const CLI::Option* option : app.parse_order()) {
        const auto row = rows.find(option);
        if (row == rows.end()) {
            continue;  // the mount point
        }
        const OptionRow& taking = *row->second;
        const std::vector<std::string>& values = option->results();
        const std::size_t index = taken[option]++;
        const std::string given = index < values.size() ? values[index] : std::string();
        if (!taking.takes_value && given != kBareFlag) {
            return std::string("--") + taking.name + " takes no value (see --help)";
        }
        const std::string value = taking.takes_value ? given : std::string();
        if (std::string error = taking.apply(scan, value.c_str()); !error.empty()) {
            return error;
        }
        if (scan.stop) {
            return {};
        }
    }
    return {};
}

// --stale-blocks: those blocks of the initial flash hold the old application instead.
void put_stale_blocks(const std::vector<std::uint32_t>& blocks, CartemuOptions& options) {
    const std::vector<std::uint8_t> old = old_application();
    for (const std::uint32_t block : blocks) {
        const std::size_t at = std::size_t{block} * kFlashBlockSize;
        std::copy_n(old.begin() + static_cast<std::ptrdiff_t>(at), kFlashBlockSize,
                    options.initial.flash.begin() + static_cast<std::ptrdiff_t>(at));
    }
    options.flash_source += "+stale";
}

}  // namespace

ParseResult parse_cartemu_options(int argc, char** argv, const std::vector<std::uint8_t>& image) {
    ParseResult result;
    CartemuOptions& options = result.options;
    options.serve.program = argc > 0 ? argv[0] : "cartemu";
    Scan scan{options, image, std::nullopt, std::nullopt};

    // CLI11 splits the words; the rows take the values (below). Help and version are rows of
    // their own, answered with kCartemuUsage rather than CLI11's text.
    CLI::App app("cartemu", "cartemu");
    app.set_help_flag();
    app.allow_extras();
    std::map<const CLI::Option*, const OptionRow*> rows;
    for (const OptionRow& row : kOptionTable) {
        std::string names = std::string("--") + row.name;
        if (row.letter != 0) {
            names = std::string("-") + row.letter + "," + names;
        }
        CLI::Option* option = row.takes_value ? app.add_option(names) : app.add_flag(names);
        option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        rows[option] = &row;
    }
    std::vector<std::string> words;
    app.add_option("MOUNT_POINT", words);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return failure(refused(error));
    }

    // An unknown option: the first word CLI11 did not take that looks like one.
    for (const std::string& extra : app.remaining()) {
        if (extra.size() > 1 && extra[0] == '-') {
            return failure("unknown option " + extra + " (see --help)");
        }
        words.push_back(extra);
    }

    if (std::string error = take_values(app, rows, scan); !error.empty()) {
        return failure(std::move(error));
    }
    if (scan.stop) {
        result.outcome = *scan.stop;
        return result;
    }

    if (options.faults.torn_bytes && !options.faults.power_lost_before) {
        return failure("--torn-bytes goes with --power-lost-before");
    }
    if (scan.stale) {
        put_stale_blocks(*scan.stale, options);
    }
    if (options.check && words.empty()) {
        result.outcome = ParseOutcome::check;
        return result;
    }
    if (words.empty()) {
        return failure("no mount point given (see --help)");
    }
    if (words.size() > 1) {
        return failure("one mount point only; '" + words[1] + "' is one too many");
    }
    options.serve.mount_point = absolute_path(words[0]);
    result.outcome = options.check ? ParseOutcome::check : ParseOutcome::run;
    return result;
}

}  // namespace cartflash::emulator
