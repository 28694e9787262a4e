// cartdump's command line, read with CLI11. CLI11 reports through exceptions; they are caught
// here, in this one function, and become a result: help or version text, or one error line.
#include <CLI/CLI.hpp>

#include <array>
#include <utility>

#include "cartdump/cartdump.h"
#include "cartdump/command_line.h"
#include "common/number_text.h"

namespace cartflash::cartdump {

namespace {

// 64 bits wide on purpose: kLargestAddress + 1 has to be 0x100000000, where a 32-bit constant
// would wrap to 0.
constexpr std::uint64_t kLargestAddress = 0xFFFFFFFFu;
constexpr std::uint64_t kLargestOption = 0xFF;  // the option is one byte

const char* const kDescription =
    "cartdump backs up the cartridge in the cartridge reader: it finds the reader among the\n"
    "removable drives (or takes --drive), reads the ROM through the reader's cartridge read\n"
    "command, checks its header, and writes it with its CRC32, MD5, SHA-1 and SHA-256.\n"
    "Models: N64, GBX (Game Boy), SFC (SNES), PCE (HuCard) dump; FC2/NES show the CPU window.\n"
    "It backs up and restores saves (SFC, N64 SRAM, FC2/NES), and `backup` takes the ROM, the\n"
    "save and a report at once. It also writes to the cartridges that take writes,\n"
    "disassembles a page, sends an option.\n"
    "Exit status: 0 done and every check passed; 3 written but a check disagreed (header\n"
    "checksum, DAT, verify); 1 failed; 2 usage. `cartdump COMMAND --help` for a command.";

// Puts the numbers into `options` once they are in range. Result: an error line, or empty.
std::string take_numbers(const NumberTexts& texts, Options& options) {
    // An empty text means the option was not given, and like "auto" it leaves chunk and chunk_auto
    // untouched. Other texts must already be known to parse by the time they get here, since the
    // result of parse_number() is dereferenced directly.
    if (!texts.chunk.empty() && texts.chunk != "auto") {
        const std::uint64_t chunk = *parse_number(texts.chunk);
        if (chunk < kSmallestChunk || chunk > kLargestChunk || chunk % 4 != 0) {
            return "--chunk: give a multiple of 4 from 64 to 65536 bytes";
        }
        // Narrowed only after the range check on the 64-bit value: 0x100000040 cut to 32 bits
        // first would pass as a chunk of 64.
        options.chunk = static_cast<std::uint32_t>(chunk);
        options.chunk_auto = false;
    }
    // The size of a ROM and the size of a save have texts of their own because their rules differ,
    // though both end up in options.size: a ROM is counted in whole 4-byte words, a save in single
    // bytes up to kLargestSaveFile. The save's size is stored last and would win over the other.
    if (!texts.size.empty()) {
        const std::uint64_t size = *parse_number(texts.size);
        if (size == 0 || size > kLargestAddress || size % 4 != 0) {
            return "--size: give a multiple of 4 bytes, more than 0";
        }
        options.size = static_cast<std::uint32_t>(size);
    }
    if (!texts.save_size.empty()) {
        const std::uint64_t size = *parse_number(texts.save_size);
        if (size == 0 || size > kLargestSaveFile) {
            return "--size: give the save's size in bytes, from 1 to " +
                   std::to_string(kLargestSaveFile);
        }
        options.size = static_cast<std::uint32_t>(size);
    }
    // ADDRESS and LENGTH are both needed for this command, so neither text is tested for being
    // empty before it is parsed.
    if (options.command == Command::read) {
        const std::uint64_t address = *parse_number(texts.address);
        const std::uint64_t length = *parse_number(texts.length);
        if (address > kLargestAddress) {
            return "ADDRESS must be at most 0xFFFFFFFF";
        }
        if (length == 0 || address + length > kLargestAddress + 1) {
            return "LENGTH: give 1 byte or more, ending within the 32-bit address space";
        }
        options.address = static_cast<std::uint32_t>(address);
        options.length = static_cast<std::uint32_t>(length);
    }
    if (options.command == Command::write || options.command == Command::trace) {
        // True when both or neither are given. With --reset and an address it compares true with
        // true, with neither it compares false with false; exactly one of them makes the sides
        // differ and passes.
        if (options.command == Command::trace && options.reset == !texts.address.empty()) {
            return "trace: give ADDRESS or --reset";
        }
        // A trace from --reset has no address text; 0 is stored as a filler and options.reset
        // tells the two apart.
        const std::uint64_t address = texts.address.empty() ? 0 : *parse_number(texts.address);
        if (address > kLargestAddress) {
            return "ADDRESS must be at most 0xFFFFFFFF";
        }
        options.address = static_cast<std::uint32_t>(address);
    }
    if (options.command == Command::option) {
        const std::uint64_t value = *parse_number(texts.value);
        if (value > kLargestOption) {
            return "VALUE: give 0 to 255";
        }
        options.value = static_cast<std::uint32_t>(value);
    }
    // The empty string is the success value that parse_options() tests for, so an error line must
    // not be empty.
    return {};
}

}  // namespace

// Builds the CLI11 app, parses, then checks the numbers. `outcome` becomes run only at the very
// end; each earlier return carries a text, with exit status kExitDone for help and version or with
// `error` set for a wrong command line.
ParseResult parse_options(int argc, const char* const* argv) {
    ParseResult result;
    Options& options = result.options;
    NumberTexts texts;
    CLI::App app(kDescription, "cartdump");
    app.set_version_flag("--version", std::string("cartdump ") + CARTFLASH_VERSION);
    // Exactly one command: none or two make app.parse() throw a ParseError.
    app.require_subcommand(1);
    app.fallthrough();  // the global options also after the command's name
    add_program_options(app, options);
    // The number options are kept as text in `texts`, to be turned into numbers by take_numbers()
    // after the parse, when the command is known. `commands` pairs each CLI11 subcommand with its
    // Command value.
    const CommandApps commands = add_commands(app, options, texts);

    // Checked before the parse, so that a bare cartdump gets this usage line and not CLI11's
    // message about a missing subcommand.
    if (argc <= 1) {
        result.text =
            "usage: cartdump [--drive LETTER] COMMAND [OPTIONS]; COMMAND is backup, info, dump, "
            "backup-save, restore-save, read, write, trace or option (see cartdump --help)";
        result.error = true;
        return result;
    }
    // The handlers run from special to general: the help and version exceptions derive from
    // CLI::ParseError too, so with that handler first a plain --help would be reported as an
    // error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        result.text = app.help();
        result.exit_status = kExitDone;
        return result;
    } catch (const CLI::CallForAllHelp&) {
        // The All mode writes out the help of the subcommands as well, not just their names.
        result.text = app.help("", CLI::AppFormatMode::All);
        result.exit_status = kExitDone;
        return result;
    } catch (const CLI::CallForVersion&) {
        result.text = std::string("cartdump ") + CARTFLASH_VERSION + "\n";
        result.exit_status = kExitDone;
        return result;
    } catch (const CLI::ParseError& error) {
        result.text = std::string(error.what()) + " (see cartdump --help)";
        // Counts the commands CLI11 recognized before it threw. With at least one, its own message
        // is about that command's arguments and is kept.
        std::size_t given = 0;
        for (const auto& [command, word] : commands) {
            given += command->count();
        }
        if (given == 0) {
            for (int i = 1; i < argc; ++i) {
                // The first word that is neither an option nor the value of --drive is taken for
                // the mistyped command: in `cartdump --drive E dmup` the E is passed over and dmup
                // is named. `--drive=E` is a single word starting with a dash and is passed over
                // as well. If no word is left, CLI11's message stays.
                if (argv[i][0] != '-' && std::string_view(argv[i - 1]) != "--drive") {
                    result.text = std::string("unknown command '") + argv[i] +
                                  "': give info, dump, read, write, trace, option, backup-save, "
                                  "restore-save or backup (see cartdump --help)";
                    break;
                }
            }
        }
        result.error = true;
        return result;
    }
    // One command was required, so one entry matches and sets options.command. This has to come
    // before take_numbers(), which decides by the command which numbers to read.
    for (const auto& [command, word] : commands) {
        if (command->parsed()) {
            options.command = word;
        }
    }

    const std::string wrong = take_numbers(texts, options);
    if (!wrong.empty()) {
        result.text = wrong + " (see cartdump --help)";
        result.error = true;
        return result;
    }
    result.outcome = ParseOutcome::run;
    return result;
}

}  // namespace cartflash::cartdump
