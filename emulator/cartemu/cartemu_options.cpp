// cartemu's command line, read with getopt_long.
#include "emulator/cartemu/cartemu_options.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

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

// A whole decimal (or 0x hexadecimal) number in [low, high].
std::optional<std::uint32_t> parse_number(const char* text, std::uint32_t low, std::uint32_t high) {
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || value < low || value > high) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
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

// "3,17" or "3 17": block numbers of the flash.
std::optional<std::vector<std::uint32_t>> parse_blocks(std::string_view text) {
    std::vector<std::uint32_t> blocks;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(", ", at), text.size());
        const std::string item(text.substr(at, end - at));
        if (!item.empty()) {
            const std::optional<std::uint32_t> block =
                parse_number(item.c_str(), 0, kFlashBlockCount - 1);
            if (!block) {
                return std::nullopt;
            }
            blocks.push_back(*block);
        }
        at = end + 1;
    }
    if (blocks.empty()) {
        return std::nullopt;
    }
    return blocks;
}

std::string absolute_path(const char* path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? std::string(path) : absolute.lexically_normal().string();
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
    const std::optional<std::uint32_t> number = parse_number(value, low, high);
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

// --ready-fd: a descriptor cartemu was started with, open for writing. Not 0, 1 or 2: they
// are cartemu's own, and a daemon's go to /dev/null.
std::string take_ready_fd(Scan& scan, const char* value) {
    const std::optional<std::uint32_t> fd =
        parse_number(value, STDERR_FILENO + 1, std::numeric_limits<int>::max());
    if (!fd) {
        return rejected("--ready-fd", value, "not a file descriptor number from 3 on");
    }
    const int flags = ::fcntl(static_cast<int>(*fd), F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        return rejected("--ready-fd", value, "not a file descriptor open for writing");
    }
    scan.options.ready_fd = static_cast<int>(*fd);
    return {};
}

// The largest packet, send or read number an option takes (they count from 1).
constexpr std::uint32_t kLargestCount = std::numeric_limits<std::uint32_t>::max();

// The options. Columns: long name, whether it takes a value, its short letter (0: none), and
// what it does.
struct OptionRow {
    const char* name;
    int argument;  // no_argument or required_argument
    char letter;
    ApplyOption apply;
};
const OptionRow kOptionTable[] = {
    {"identity", required_argument, 0,
     [](Scan& s, const char* v) {
         std::string error = take_identity(s.options.config.application_identity, "--identity", v);
         s.options.initial.application_identity = v;
         s.options.overridden_by_state.push_back("--identity");
         return error;
     }},
    {"bootloader-identity", required_argument, 0,
     [](Scan& s, const char* v) {
         return take_identity(s.options.config.bootloader_identity, "--bootloader-identity", v);
     }},
    {"serial", required_argument, 0,
     [](Scan& s, const char* v) -> std::string {
         const auto serial = parse_serial(v);
         if (!serial) {
             return rejected("--serial", v, "not 16 hexadecimal digits");
         }
         s.options.initial.serial = *serial;
         s.options.overridden_by_state.push_back("--serial");
         return {};
     }},
    {"reboot-ms", required_argument, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.config.reboot_ms, "--reboot-ms", v, 0, kLongestRebootMs,
                            "not a number of milliseconds from 0 to 600000");
     }},
    {"new-version", required_argument, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.config.new_version, "--new-version", v, 0, kLargestVersion,
                            "not a version from 0 to 9999");
     }},
    {"mode", required_argument, 0,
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
    {"flash", required_argument, 0, take_flash},
    {"stale-blocks", required_argument, 0,
     [](Scan& s, const char* v) -> std::string {
         s.stale = parse_blocks(v);
         if (!s.stale) {
             return rejected("--stale-blocks", v, "not a list of block numbers from 0 to 29");
         }
         s.options.overridden_by_state.push_back("--stale-blocks");
         return {};
     }},
    {"state", required_argument, 0,
     [](Scan& s, const char* v) {
         s.options.state_path = absolute_path(v);
         return std::string();
     }},
    {"cartridge", required_argument, 0, take_cartridge},
    {"misc", required_argument, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.config.cartridge.misc, "--misc", v, 0, kLargestMisc,
                            "not a byte (0 to 255, or 0x00 to 0xFF)");
     }},
    {"sfc-map", required_argument, 0,
     [](Scan& s, const char* v) -> std::string {
         const auto map = sfc_map_named(v);
         if (!map) {
             return rejected("--sfc-map", v, "none of lorom, hirom, exhirom");
         }
         s.options.config.cartridge.sfc_map = *map;
         return {};
     }},
    {"window", required_argument, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.config.cartridge.window, "--window", v, 1,
                            kWindowedDumpFileSize, "not a byte count from 1 to 65536");
     }},
    {"flaky-reads", required_argument, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.config.cartridge.flaky_reads, "--flaky-reads", v, 1,
                            kLargestCount, "not a count of reads from 1 on");
     }},
    {"block-never-verifies", required_argument, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.faults.block_never_verifies, "--block-never-verifies", v, 0,
                            kFlashBlockCount - 1, "not a block number from 0 to 29");
     }},
    {"never-comes-back", no_argument, 0,
     [](Scan& s, const char*) {
         s.options.faults.stays_away_after_reboot = true;
         return std::string();
     }},
    {"power-lost-before", required_argument, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.faults.power_lost_before, "--power-lost-before", v, 1,
                            kLargestCount, "not a packet number from 1 on");
     }},
    {"torn-bytes", required_argument, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.faults.torn_bytes, "--torn-bytes", v, 0, kPacketSize,
                            "not a byte count from 0 to 512");
     }},
    {"power-lost-after", required_argument, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.faults.power_lost_after, "--power-lost-after", v, 1,
                            kLargestCount, "not a packet number from 1 on");
     }},
    {"fail-flush", required_argument, 0,
     [](Scan& s, const char* v) {
         return take_number(s.options.volume_faults.fail_flush, "--fail-flush", v, 1, kLargestCount,
                            "not a send number from 1 on");
     }},
    {"log", required_argument, 0,
     [](Scan& s, const char* v) {
         s.options.log_path = absolute_path(v);
         return std::string();
     }},
    {"replay", required_argument, 0,
     [](Scan& s, const char* v) {
         s.options.replay_path = absolute_path(v);
         return std::string();
     }},
    {"ready-fd", required_argument, 0, take_ready_fd},
    {"check", no_argument, 0,
     [](Scan& s, const char*) {
         s.options.check = true;
         return std::string();
     }},
    {"foreground", no_argument, 'f',
     [](Scan& s, const char*) {
         s.options.foreground = true;
         return std::string();
     }},
    {"debug", no_argument, 'd',
     [](Scan& s, const char*) {
         s.options.debug = true;
         s.options.foreground = true;
         return std::string();
     }},
    {"help", no_argument, 'h',
     [](Scan& s, const char*) {
         s.stop = ParseOutcome::help;
         return std::string();
     }},
    {"version", no_argument, 0,
     [](Scan& s, const char*) {
         s.stop = ParseOutcome::version;
         return std::string();
     }},
};
constexpr std::size_t kOptionCount = std::size(kOptionTable);
// getopt_long's value for the option at row i: its letter, or this plus i.
constexpr int kFirstLongOnly = 1000;

// The row getopt_long's value stands for; nothing for an unknown option.
const OptionRow* row_of(int given) {
    for (std::size_t i = 0; i < kOptionCount; ++i) {
        const OptionRow& row = kOptionTable[i];
        if (given == (row.letter != 0 ? row.letter : kFirstLongOnly + static_cast<int>(i))) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

std::string cartemu_usage() {
    return R"(Usage: cartemu [OPTION]... MOUNT_POINT
       cartemu --check [MOUNT_POINT]
Mounts the emulated N64 cartridge reader/writer as a volume (FUSE, type fuse.cartemu) that
holds the device's files CMD.CMD, T-DRIVER.DMP and DUMP.ROM; cartflash finds it as a
removable drive. Unmount with `fusermount3 -u MOUNT_POINT`, or end cartemu with Ctrl+C or
SIGTERM.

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
                              SFC: how the board puts its ROM on the bus (default lorom)
  --misc BYTE                 the FC2/NES cartridge information byte (default 0x3A)
  --window BYTES              GBX, N64: after a read command DUMP.ROM shows this much of the
                              cartridge (default 512, at most 65536), then bytes that are
                              plainly not the cartridge; past an N64 ROM the bus floats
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
    Scan scan{options, image, std::nullopt, std::nullopt};

    // getopt_long's tables, made from the one above.
    std::array<option, kOptionCount + 1> long_options{};
    std::string letters = ":";
    for (std::size_t i = 0; i < kOptionCount; ++i) {
        const OptionRow& row = kOptionTable[i];
        long_options[i] = {row.name, row.argument, nullptr,
                           row.letter != 0 ? row.letter : kFirstLongOnly + static_cast<int>(i)};
        if (row.letter != 0) {
            letters += row.letter;
            letters += row.argument == required_argument ? ":" : "";
        }
    }

    optind = 0;  // a fresh scan, also when called again
    opterr = 0;
    for (;;) {
        int index = 0;
        const int given = getopt_long(argc, argv, letters.c_str(), long_options.data(), &index);
        if (given == -1) {
            break;
        }
        if (given == ':') {
            return failure(std::string(argv[optind - 1]) + " needs a value");
        }
        const OptionRow* row = row_of(given);
        if (row == nullptr) {
            const std::string word = optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                                 : std::string(argv[optind - 1]);
            return failure("unknown option " + word + " (see --help)");
        }
        if (std::string error = row->apply(scan, optarg); !error.empty()) {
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
    if (options.check && optind == argc) {
        result.outcome = ParseOutcome::check;
        return result;
    }
    if (optind >= argc) {
        return failure("no mount point given (see --help)");
    }
    if (optind + 1 < argc) {
        return failure(std::string("one mount point only; '") + argv[optind + 1] +
                       "' is one too many");
    }
    options.mount_point = absolute_path(argv[optind]);
    result.outcome = options.check ? ParseOutcome::check : ParseOutcome::run;
    return result;
}

}  // namespace cartflash::emulator
