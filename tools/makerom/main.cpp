// cartdump-makerom: writes a made-up N64 ROM for tests, and optionally a Logiqx DAT that lists
// it. See kUsage.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "make_rom.h"
#include "tool_io.h"

namespace {

using namespace cartflash;

// Builds one N64 ROM in memory from the command line and writes it out, with a DAT beside it on
// request. parse_arguments checks each option's name against kValuedOptions, and take_value then
// stores its value, partly straight into the RomOptions that make_rom reads. Limits on single
// numbers are tested during parsing, while make_rom judges the size, title and game code. main
// writes the DAT before it flips the --corrupt byte and saves the ROM last.
constexpr const char* kProgram = "cartdump-makerom";
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr std::uint8_t kCorruptMask = 0xFF;  // --corrupt flips every bit of the byte

constexpr const char* kUsage =
    "usage: cartdump-makerom --size BYTES -o FILE [--cic CIC] [--title TEXT] [--game-code CODE]\n"
    "                        [--version N] [--seed N] [--corrupt OFFSET] [--dat FILE]\n"
    "                        [--dat-name NAME] [--dat-status STATUS]\n"
    "\n"
    "Writes a made-up N64 ROM in bus order (.z64) for tests: a correct header, random boot\n"
    "code that the CIC recognises (its CRC32 forced to that CIC's), random program bytes, and\n"
    "CRC1/CRC2 computed for that CIC. The same options and seed give the same bytes. No real\n"
    "game data is in it.\n"
    "\n"
    "  --size BYTES        the ROM's size, a multiple of 4, at least 1052672 (0x101000);\n"
    "                      decimal or 0x hex\n"
    "  -o FILE             where the ROM goes\n"
    "  --cic CIC           6101, 6102 (the default), 6103, 6105, 6106, or unknown: boot code\n"
    "                      of no known CIC and CRC1/CRC2 zero\n"
    "  --title TEXT        the header's title, up to 20 characters (default CARTDUMP TEST)\n"
    "  --game-code CODE    4 characters (default NZZE)\n"
    "  --version N         the header's version byte (default 0)\n"
    "  --seed N            the random bytes' seed (default 1)\n"
    "  --corrupt OFFSET    after the header is made, flip every bit of the byte at OFFSET\n"
    "  --dat FILE          also write a Logiqx DAT listing the ROM as made, before --corrupt\n"
    "                      (as a DAT lists the good dump)\n"
    "  --dat-name NAME     the game's name in the DAT (default: the title)\n"
    "  --dat-status STATUS the rom's status in the DAT (default verified; \"\" for none)\n"
    "  --help              this text\n"
    "\n"
    "Exit status: 0 written, 1 a file could not be written, 2 bad arguments.\n";

// Has to agree with the branches of take_value. An option missing here is refused as unknown
// before take_value sees it, and one listed here without a branch there would be accepted with no
// effect.
constexpr std::string_view kValuedOptions[] = {
    "--size", "-o",        "--cic", "--title",    "--game-code", "--version",
    "--seed", "--corrupt", "--dat", "--dat-name", "--dat-status"};

// Gives back the status for bad arguments, so that callers can print and return in one statement.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "cartdump-makerom: %s (try --help)\n", message.c_str());
    return kExitUsage;
}

// The command line, as taken.
struct Arguments {
    // Its size field is filled at the end of parse_arguments, from the wider number below.
    makerom::RomOptions rom;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> corrupt;
    std::string output;
    std::string dat_path;
    std::optional<std::string> dat_name;
    // An empty status is a valid choice: dat_for then leaves the attribute out.
    std::string dat_status = "verified";
};

// Takes `option`'s `value` into `arguments`. Result: nullopt, or the exit status after the
// error line.
std::optional<int> take_value(std::string_view option, const char* value, Arguments& arguments) {
    // A reference, so the assignments below land in the caller's arguments.
    makerom::RomOptions& options = arguments.rom;
    if (option == "--size") {
        arguments.size = makerom::parse_number(value);
        // Numbers over 32 bits are refused here, so the later cast into the ROM options can't cut
        // the size. The smallest size and the multiple of 4 are left to make_rom.
        if (!arguments.size || *arguments.size > UINT32_MAX) {
            return usage_error(std::string("--size wants a number of bytes, not '") + value + "'");
        }
    } else if (option == "-o") {
        arguments.output = value;
    } else if (option == "--cic") {
        const std::optional<rom::Cic> cic = rom::cic_from_name(value);
        // An empty result means the name isn't one of those accepted. The word "unknown" is itself
        // accepted and picks boot code that matches no known CIC.
        if (!cic) {
            return usage_error(std::string("unknown CIC '") + value +
                               "' (6101, 6102, 6103, 6105, 6106 or unknown)");
        }
        options.cic = *cic;
    } else if (option == "--title") {
        // Taken as it comes: make_rom refuses more than 20 characters or anything outside
        // printable ASCII, and tests the game code in a similar way.
        options.title = value;
    } else if (option == "--game-code") {
        options.game_code = value;
    } else if (option == "--version") {
        const std::optional<std::uint64_t> version = makerom::parse_number(value);
        // The header holds the version in one byte, so 255 is the highest value and 256 would wrap
        // to 0 in the cast.
        if (!version || *version > UINT8_MAX) {
            return usage_error(std::string("--version wants 0 to 255, not '") + value + "'");
        }
        options.version = static_cast<std::uint8_t>(*version);
    } else if (option == "--seed") {
        const std::optional<std::uint64_t> seed = makerom::parse_number(value);
        if (!seed) {
            return usage_error(std::string("--seed wants a number, not '") + value + "'");
        }
        options.seed = *seed;
    } else if (option == "--corrupt") {
        arguments.corrupt = makerom::parse_number(value);
        if (!arguments.corrupt) {
            return usage_error(std::string("--corrupt wants an offset, not '") + value + "'");
        }
    } else if (option == "--dat") {
        arguments.dat_path = value;
    } else if (option == "--dat-name") {
        arguments.dat_name = value;
    } else if (option == "--dat-status") {
        arguments.dat_status = value;
    }
    return std::nullopt;
}

// The command line into `arguments`. Result: nullopt: go on; else the exit status, after the
// usage text (--help) or the error line.
std::optional<int> parse_arguments(int argc, char** argv, Arguments& arguments) {
    for (int arg = 1; arg < argc; ++arg) {
        const std::string_view option = argv[arg];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // The name is checked before its value is looked for, so a mistyped last option is
        // reported as unknown and not as lacking a value.
        if (std::find(std::begin(kValuedOptions), std::end(kValuedOptions), option) ==
            std::end(kValuedOptions)) {
            return usage_error("unknown option " + std::string(option));
        }
        if (arg + 1 >= argc) {
            return usage_error(std::string(option) + " needs a value");
        }
        // Steps over the value, so it isn't read as an option in the next round, even when it
        // starts with a dash.
        if (const std::optional<int> wrong = take_value(option, argv[++arg], arguments)) {
            return wrong;
        }
    }
    if (!arguments.size) {
        return usage_error("--size is needed");
    }
    if (arguments.output.empty()) {
        return usage_error("-o FILE is needed");
    }
    arguments.rom.size = static_cast<std::uint32_t>(*arguments.size);
    // make_rom returns exactly this many bytes, so the test keeps the flip in main inside the ROM.
    // For 1052672 bytes the last valid offset is 1052671. It runs before any file is written.
    if (arguments.corrupt && *arguments.corrupt >= arguments.rom.size) {
        return usage_error("--corrupt " + std::to_string(*arguments.corrupt) +
                           " lies past the ROM's end");
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    // Set before parsing, so that --title can replace it.
    arguments.rom.title = "CARTDUMP TEST";
    if (const std::optional<int> status = parse_arguments(argc, argv, arguments)) {
        return *status;
    }
    std::string error;
    std::optional<std::vector<std::uint8_t>> rom = makerom::make_rom(arguments.rom, error);
    // make_rom fails when it refuses the options, so its message is reported as a bad argument,
    // with status 2.
    if (!rom) {
        return usage_error(error);
    }
    // The DAT lists the ROM as made, before --corrupt, as a DAT lists the good dump.
    if (!arguments.dat_path.empty()) {
        // One name serves both the game and its rom entry, whatever -o says: by default they are
        // CARTDUMP TEST and CARTDUMP TEST.z64.
        const std::string game = arguments.dat_name.value_or(arguments.rom.title);
        if (!makerom::write_dat(kProgram, arguments.dat_path, *rom, game, game + ".z64",
                                arguments.dat_status)) {
            // Leaves before the ROM is saved, so a failed DAT means no ROM file from this run.
            return kExitFailed;
        }
    }
    if (arguments.corrupt) {
        (*rom)[*arguments.corrupt] ^= kCorruptMask;
    }
    // The ROM goes out last, with the flipped byte if one was asked for; the result of the write
    // decides the exit status.
    return makerom::write_file(kProgram, arguments.output, rom->data(), rom->size()) ? 0
                                                                                     : kExitFailed;
}
