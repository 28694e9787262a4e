// cartemu's command line, read with CLI11. CLI11 reports through exceptions; they are caught
// in parse_cartemu_options alone and become a one-line error. CLI11 only splits the words:
// each option's value is then taken by its row of the table below, in the order given, so
// that the last of a repeated option wins and the log's note lists them as given.
#include "emulator/cartemu/cartemu_options.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>

#include "common/number_text.h"
#include "emulator/cartemu/state_file.h"

namespace cartflash::emulator {

namespace {

constexpr std::uint32_t kLongestRebootMs = 600000;  // ten minutes
constexpr std::uint32_t kLargestVersion = 9999;     // four digits fit the identity
constexpr std::uint32_t kLargestMisc = 0xFF;
constexpr std::size_t kSerialDigits = 2 * kSerialSize;
constexpr int kHexBase = 16;
// A cartridge image is at most a large N64 ROM.
constexpr std::size_t kLargestCartridge = 64 * 1024 * 1024;
// Battery RAM is at most what the largest save window holds (LoROM: 448 KiB).
constexpr std::size_t kLargestSave = 512 * 1024;

// A whole number in [low, high], decimal or 0x hexadecimal as cartdump reads them (never
// octal: "010" is ten).
std::optional<std::uint32_t> number_in(std::string_view text, std::uint32_t low,
                                       std::uint32_t high) {
    const std::optional<std::uint64_t> value = parse_number(text);
    if (!value || *value < low || *value > high) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::array<std::uint8_t, kSerialSize>> parse_serial(std::string_view text) {
    if (text.size() != kSerialDigits) {
        return std::nullopt;
    }
    std::array<std::uint8_t, kSerialSize> serial{};
    for (std::size_t i = 0; i < kSerialDigits; ++i) {
        const char c = text[i];
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        serial[i / 2] = static_cast<std::uint8_t>(serial[i / 2] * kHexBase + digit);
    }
    return serial;
}

// "3,17" or "3 17": block numbers of the flash, one separator between two (an empty item, as
// in "1,,2", is refused).
std::optional<std::vector<std::uint32_t>> parse_blocks(std::string_view text) {
    std::vector<std::uint32_t> blocks;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(", ", at), text.size());
        const std::optional<std::uint32_t> block =
            number_in(text.substr(at, end - at), 0, kFlashBlockCount - 1);
        if (!block) {
            return std::nullopt;
        }
        blocks.push_back(*block);
        at = end + 1;
    }
    return blocks;
}

std::string absolute_path(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

ParseResult failure(std::string message) {
    ParseResult result;
    result.outcome = ParseOutcome::error;
    result.error = std::move(message);
    return result;
}

// One scan of the command line: the options as read so far.
struct Scan {
    CartemuOptions& options;
    const std::vector<std::uint8_t>& image;
    std::optional<std::vector<std::uint32_t>> stale;
    std::optional<ParseOutcome> stop;  // --help or --version: the scan ends there
};

// What an option does with its value: nothing when it took, else the one-line error.
using ApplyOption = std::string (*)(Scan& scan, const char* value);

// The line for a value that is not what `name` takes.
std::string rejected(const char* name, const char* value, const char* what) {
    return std::string(name) + ": '" + value + "' is " + what;
}

// A number in [low, high] into `into`, else the line that says what it should have been.
template <typename Into>
std::string take_number(Into& into, const char* name, const char* value, std::uint32_t low,
                        std::uint32_t high, const char* what) {
    const std::optional<std::uint32_t> number = number_in(value, low, high);
    if (!number) {
        return rejected(name, value, what);
    }
    into = static_cast<Into>(*number);
    return {};
}

// An identity of 1 to 16 characters into `into`.
std::string take_identity(std::string& into, const char* name, const char* value) {
    if (*value == '\0' || std::strlen(value) > kIdentitySize) {
        return std::string(name) + ": give 1 to 16 characters";
    }
    into = value;
    return {};
}

// "OFFSET:BYTES": from ROM offset OFFSET on, read commands show BYTES (1 to 65536).
std::string take_narrow_window(Scan& scan, const char* value) {
    const std::string_view text(value);
    const std::size_t colon = text.find(':');
    const std::optional<std::uint32_t> from =
        colon == std::string_view::npos
            ? std::nullopt
            : number_in(text.substr(0, colon), 0, std::numeric_limits<std::uint32_t>::max());
    const std::optional<std::uint32_t> bytes =
        from ? number_in(text.substr(colon + 1), 1, kWindowedDumpFileSize) : std::nullopt;
    if (!bytes) {
        return rejected("--narrow-window", value,
                        "not OFFSET:BYTES (a ROM offset, a byte count from 1 to 65536)");
    }
    scan.options.config.cartridge.narrow_from = *from;
    scan.options.config.cartridge.narrow_window = *bytes;
    return {};
}

std::string take_flash(Scan& scan, const char* value) {
    CartemuOptions& options = scan.options;
    const std::string_view source(value);
    if (source == "erased") {
        options.initial.flash.assign(kFlashSize, kErased);
    } else if (source == "image") {
        options.initial.flash = scan.image;
    } else if (source == "old") {
        options.initial.flash = old_application();
    } else {
        std::string error;
        auto bytes = read_whole_file(value, kFlashSize, error);
        if (!bytes) {
            return "--flash: " + error;
        }
        if (bytes->size() != kFlashSize) {
            return std::string("--flash: ") + value + " holds " + std::to_string(bytes->size()) +
                   " bytes; a flash image holds exactly 30720";
        }
        options.initial.flash = std::move(*bytes);
    }
    options.flash_source = value;
    options.overridden_by_state.push_back("--flash");
    return {};
}

std::string take_cartridge(Scan& scan, const char* value) {
    std::string error;
    auto bytes = read_whole_file(value, kLargestCartridge, error);
    if (!bytes) {
        return "--cartridge: " + error;
    }
    if (bytes->empty()) {
        return std::string("--cartridge: ") + value + " is empty";
    }
    scan.options.config.cartridge.image = std::move(*bytes);
    return {};
}

// --save: the battery RAM's bytes, a file that exists (its size is the RAM's).
std::string take_save(Scan& scan, const char* value) {
    std::string error;
    auto bytes = read_whole_file(value, kLargestSave, error);
    if (!bytes) {
        return "--save: " + error;
    }
    if (bytes->empty()) {
        return std::string("--save: ") + value + " is empty: its size is the RAM's";
    }
    scan.options.config.cartridge.save = std::move(*bytes);
    scan.options.save_path = absolute_path(value);
    return {};
}

// --ready-fd: a descriptor cartemu was started with, open for writing. Not 0, 1 or 2: they
// are cartemu's own, and a daemon's go to /dev/null.
std::string take_ready_fd(Scan& scan, const char* value) {
    const std::optional<std::uint32_t> fd =
        number_in(value, STDERR_FILENO + 1, std::numeric_limits<int>::max());
    if (!fd) {
        return rejected("--ready-fd", value, "not a file descriptor number from 3 on");
    }
    const int flags = ::fcntl(static_cast<int>(*fd), F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        return rejected("--ready-fd", value, "not a file descriptor open for writing");
    }
    scan.options.serve.ready_fd = static_cast<int>(*fd);
    return {};
}

// --state: a file in a folder that exists (the file itself may not yet).
std::string take_state(Scan& scan, const char* value) {
    const std::string path = absolute_path(value);
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (*value == '\0' || !std::filesystem::is_directory(folder, error)) {
        return rejected("--state", value, "not in a folder that exists");
    }
    scan.options.state_path = path;
    return {};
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

}  // namespace

std::string cartemu_usage() {
    return R"(Usage: cartemu [OPTION]... MOUNT_POINT
       cartemu --check [MOUNT_POINT]
Mounts the emulated N64 cartridge reader/writer as a volume (FUSE, type fuse.cartemu) that
holds the device's files CMD.CMD, T-DRIVER.DMP and DUMP.ROM; cartflash finds it as a
removable drive. Unmount with `fusermount3 -u MOUNT_POINT`, or end cartemu with Ctrl+C or
SIGTERM.

Numbers are decimal, or hexadecimal after 0x (never octal: 010 is ten).

The device:
  --identity TEXT             application identity, up to 16 bytes (default N64_PCB20_FW312;
                              GBX_PCB02_FW..., SFC_PCB02_FW..., FC2_PCB02_FW..., NES_PCB02_FW...,
                              PCE_PCB02_FW... name the other models, any other text no model)
  --bootloader-identity TEXT  identity while the bootloader runs (default BOOT_N64P2_V100)
  --serial HEX                serial number, 16 hex digits (default 1A2B3C4D5E6F7081)
  --new-version N             version the bootloader's written application reports (313)
  --reboot-ms N               how long the files are gone after a reboot command (1500)
  --mode application|bootloader
                              what runs at mount (default: as boot flag and flash decide)
  --flash erased|image|old|FILE
                              initial flash: all erased, the image cartflash writes, an old
                              application (default), or a file of exactly 30720 bytes
  --stale-blocks LIST         these blocks (e.g. 3,17) of the initial flash hold the old
                              application instead (with --flash image: a nearly current device)
  --cartridge FILE            the cartridge in the slot, of the model --identity names: its
                              ROM (N64 from 0x10000000, SFC and PCE in ROM order, FC2/NES the
                              PRG ROM); DUMP.ROM shows it through the model's address space:
                              GBX a window from the read address, N64 a window of the bus,
                              SFC the selected half of the SNES bus, FC2/NES the CPU bus
                              (PRG ROM at 0x8000), PCE the HuCard's 1 MiB; where no ROM is
                              it reads as "-not cartridge ROM" over and over
  --sfc-map lorom|hirom|exhirom
                              SFC: how the board puts its ROM (and its SRAM) on the bus
                              (default lorom)
  --save FILE                 the cartridge keeps battery RAM of FILE's size (at most 512 KiB),
                              holding FILE's bytes: SFC LoROM banks 0x70-0x7D offsets
                              0x0000-0x7FFF, HiROM banks 0x30-0x3F then 0x20-0x2F offsets
                              0x6000-0x7FFF, ExHiROM banks 0xB0-0xBF offsets 0x6000-0x7FFF;
                              N64 SRAM at 0x08000000-0x08007FFF; FC2/NES PRG RAM at CPU
                              0x6000-0x7FFF; a smaller RAM repeats through its place. Writes
                              land there; FILE is replaced in one step at unmount, and with
                              --state after every command that changed the RAM. Without
                              --save those places show what a board without RAM shows: the
                              fill (SFC), the floating bus (N64), open bus (FC2/NES)
  --misc BYTE                 the FC2/NES cartridge information byte (default 0x3A)
  --window BYTES              GBX, N64: after a read command DUMP.ROM shows this much of the
                              cartridge (default 512, at most 65536), then bytes that are
                              plainly not the cartridge; past an N64 ROM the bus floats
  --narrow-window OFFSET:BYTES
                              GBX, N64: read commands at ROM offset OFFSET and past it show
                              only BYTES (a reader whose window shrinks part way through)
  --flaky-reads N             every Nth read shows one bit flipped: a read command (GBX,
                              N64), a read of DUMP.ROM (SFC, FC2, NES, PCE)

Keeping the device across mounts:
  --state FILE                flash, boot flag, serial and identity: loaded at mount when the
                              file exists (it then wins over --identity, --serial, --flash and
                              --stale-blocks), saved after every command that changes them and
                              at unmount; unmount and mount again is a power cycle

Faults of the device:
  --block-never-verifies N    writes to flash block N (0-29) never take
  --never-comes-back          after a reboot command the device stays away
  --power-lost-before N       power goes as good packet N arrives (counted from 1 since the
                              mount or the last reboot): it does not run
  --torn-bytes N              with --power-lost-before on a block write: N of its bytes land
  --power-lost-after N        power goes right after good packet N has run
  --fail-flush N              the flush of send N (command files closed after a change,
                              counted from 1 since the mount) fails with EIO: the host's
                              close reports it, and the packets never reach the device

Playing a recording back:
  --replay FILE               the volume answers as the recording FILE (made with cartflash or
                              cartdump --record) says, instead of the device: each command
                              written must be the recorded one byte for byte, each read gets
                              the recorded bytes and result; waits are not replayed. At the
                              first request that differs, one line "diverged" goes to the log
                              and every request gets EIO. The device's options are ignored.
                              Exit status at unmount: 0 when the whole recording was played
                              and nothing diverged, 1 otherwise

The volume:
  --log FILE                  one line per command, send and reply read, and a summary at
                              unmount (times in ms since mount)
  --ready-fd FD               once the volume is mounted (and SIGTERM unmounts it), write the
                              line "ready" to file descriptor FD (3 or more, open for
                              writing) and close it; a start that fails closes it unwritten
  -f, --foreground            stay in the foreground (default: run as a daemon once mounted)
  -d, --debug                 FUSE debug output (implies --foreground)
      --check                 mount nothing, only say whether a volume can be mounted here
                              (and at MOUNT_POINT, when given): exit 0 when it can, 77 with the
                              reason when this system offers no usable FUSE, 1 when the mount
                              point won't do
  -h, --help                  this text
      --version               cartemu's version
)";
}

ParseResult parse_cartemu_options(int argc, char** argv, const std::vector<std::uint8_t>& image) {
    ParseResult result;
    CartemuOptions& options = result.options;
    options.serve.program = argc > 0 ? argv[0] : "cartemu";
    Scan scan{options, image, std::nullopt, std::nullopt};

    // CLI11 splits the words; the rows take the values (below). Help and version are rows of
    // their own, answered with cartemu_usage() rather than CLI11's text.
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

    // The values in the order given; a repeated option takes its values one by one.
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
            return failure(std::string("--") + taking.name + " takes no value (see --help)");
        }
        const std::string value = taking.takes_value ? given : std::string();
        if (std::string error = taking.apply(scan, value.c_str()); !error.empty()) {
            return failure(std::move(error));
        }
        if (scan.stop) {
            result.outcome = *scan.stop;
            return result;
        }
    }

    if (options.faults.torn_bytes && !options.faults.power_lost_before) {
        return failure("--torn-bytes goes with --power-lost-before");
    }
    if (scan.stale) {
        const std::vector<std::uint8_t> old = old_application();
        for (const std::uint32_t block : *scan.stale) {
            const std::size_t at = std::size_t{block} * kFlashBlockSize;
            std::copy_n(old.begin() + static_cast<std::ptrdiff_t>(at), kFlashBlockSize,
                        options.initial.flash.begin() + static_cast<std::ptrdiff_t>(at));
        }
        options.flash_source += "+stale";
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
