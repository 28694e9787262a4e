// cartdump's command line, read with CLI11. CLI11 reports through exceptions; they are caught
// here, in this one function, and become a result: help or version text, or one error line.
#include <CLI/CLI.hpp>

#include <array>
#include <functional>
#include <utility>

#include "cartdump/cartdump.h"
#include "common/number_text.h"

namespace cartflash::cartdump {

namespace {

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

const char* const kChunkHelp =
    "bytes per read command, or auto (the default). After a read command the reader shows at "
    "least 512 bytes of the cartridge. auto: on GBX and N64 the longest of 65536, 16384, 4096 "
    "and 2048 that one long read and 512-byte reads of the same bytes agree on at the ROM's "
    "start and its middle (else 512), every long read then confirmed by the next, the chunk "
    "halved where that keeps failing; the other models read their dump file 64 KiB at a time. "
    "A length given is checked once, then taken as given";

// CLI11 validator for the command line's numbers.
std::string check_number(const std::string& text) {
    return parse_number(text) ? std::string() : "'" + text + "' is not a number (decimal or 0x...)";
}

const CLI::Validator kNumber(check_number, "");

// --chunk: a number, or auto.
const CLI::Validator kChunk(
    [](const std::string& text) { return text == "auto" ? std::string() : check_number(text); },
    "");

// An option that takes a value takes no empty one: `--dat ""` is a mistake, not "no DAT".
std::string check_not_empty(const std::string& text) {
    return text.empty() ? std::string("an empty value names nothing") : std::string();
}

const CLI::Validator kNotEmpty(check_not_empty, "");

const char* const kMapHelp =
    "SFC: read by this layout (lorom, hirom or exhirom) instead of the one the cartridge's "
    "header scores";

const char* const kReportHelp =
    "also write the report a preservation database asks for (the reader, the header and its "
    "checks, the size, retries, speed and each file's CRC32, MD5, SHA-1 and SHA-256) to FILE";

const char* const kSaveSizeHelp =
    "the save's size in bytes, where the header (SFC: its RAM-size byte) or the model's table "
    "is wrong for the board";

// The numbers of the command line, as given.
struct NumberTexts {
    std::string chunk;
    std::string size;
    std::string save_size;
    std::string address;
    std::string length;
    std::string value;
};

// Puts the numbers into `options` once they are in range. Result: an error line, or empty.
std::string take_numbers(const NumberTexts& texts, Options& options) {
    if (!texts.chunk.empty() && texts.chunk != "auto") {
        const std::uint64_t chunk = *parse_number(texts.chunk);
        if (chunk < kSmallestChunk || chunk > kLargestChunk || chunk % 4 != 0) {
            return "--chunk: give a multiple of 4 from 64 to 65536 bytes";
        }
        options.chunk = static_cast<std::uint32_t>(chunk);
        options.chunk_auto = false;
    }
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
        if (options.command == Command::trace && options.reset == !texts.address.empty()) {
            return "trace: give ADDRESS or --reset";
        }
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
    return {};
}

using CommandApps = std::array<std::pair<CLI::App*, Command>, 9>;

// backup-save, restore-save and backup (save_commands.cpp, backup_command.cpp).
void add_save_commands(CLI::App& app, Options& options, NumberTexts& texts,
                       const std::function<void(CLI::App*)>& add_chunk,
                       const std::function<void(CLI::App*)>& add_map, CommandApps& commands) {
    CLI::App* backup_save = app.add_subcommand(
        "backup-save",
        "the save in the cartridge's battery-backed RAM (SFC SRAM, N64 SRAM, FC2/NES PRG RAM) "
        "into a file, every chunk read until two reads agree");
    backup_save
        ->add_option("-o,--output", options.output,
                     "the file (default: named from the header: TITLE.srm for SFC, TITLE.sra for "
                     "N64, cartridge.sav for FC2/NES)")
        ->type_name("FILE")
        ->check(kNotEmpty);
    backup_save->add_option("--size", texts.save_size, kSaveSizeHelp)
        ->type_name("BYTES")
        ->check(kNumber);
    add_map(backup_save);
    backup_save->add_flag("--force", options.force, "replace an existing file");
    backup_save->add_flag("--json", options.json, "the summary as one JSON object, for scripts");
    backup_save->add_option("--report", options.report, kReportHelp)
        ->type_name("FILE")
        ->check(kNotEmpty);
    add_chunk(backup_save);

    CLI::App* restore_save = app.add_subcommand(
        "restore-save",
        "FILE written into the cartridge's save (SFC, FC2, NES), after the save it replaces has "
        "been backed up beside FILE, then read back and compared");
    restore_save->add_option("FILE", options.input, "the save to write, exactly the save's size")
        ->required()
        ->check(kNotEmpty);
    restore_save->add_flag("--no-backup", options.no_backup,
                           "don't back up the save that FILE replaces");
    restore_save->add_option("--size", texts.save_size, kSaveSizeHelp)
        ->type_name("BYTES")
        ->check(kNumber);
    add_map(restore_save);
    add_chunk(restore_save);

    CLI::App* backup = app.add_subcommand(
        "backup",
        "everything on the cartridge at once into DIR/TITLE/: the ROM as `dump --verify` takes "
        "it, the save where there is one, and the report TITLE.txt");
    backup->add_option("DIR", options.folder,
                       "the folder (default: the current folder; on Windows Documents\\cartdump)");
    backup
        ->add_option("--dat", options.dat,
                     "a Logiqx XML DAT (as No-Intro publishes them) to look the ROM up in")
        ->type_name("FILE")
        ->check(kNotEmpty);
    add_map(backup);
    add_chunk(backup);
    commands[6] = {backup_save, Command::backup_save};
    commands[7] = {restore_save, Command::restore_save};
    commands[8] = {backup, Command::backup};
}

// The commands and their options, on `app`; each command's app with the word it stands for.
CommandApps add_commands(CLI::App& app, Options& options, NumberTexts& texts) {
    // The --chunk and the ADDRESS that several commands take alike.
    const auto add_chunk = [&texts](CLI::App* command) {
        command->add_option("--chunk", texts.chunk, kChunkHelp)
            ->type_name("BYTES|auto")
            ->check(kChunk);
    };
    const auto add_address = [&texts](CLI::App* command) {
        return command->add_option("ADDRESS", texts.address, "the address, decimal or 0x...")
            ->check(kNumber);
    };
    const auto add_map = [&options](CLI::App* command) {
        command->add_option("--map", options.map, kMapHelp)
            ->type_name("lorom|hirom|exhirom")
            ->check(CLI::IsMember({"lorom", "hirom", "exhirom"}).description(""));
    };

    CLI::App* info = app.add_subcommand("info", "the reader, its model and the cartridge header");
    info->add_flag("--json", options.json, "the same as one JSON object, for scripts");
    add_chunk(info);
    add_map(info);

    CLI::App* dump = app.add_subcommand("dump", "the whole ROM into a file, checked");
    dump->add_option("-o,--output", options.output,
                     "the file (default: named from the header, e.g. TITLE.z64, or from the "
                     "DAT's name when the ROM is in the DAT)")
        ->type_name("FILE")
        ->check(kNotEmpty);
    dump->add_option("--size", texts.size,
                     "the ROM's size in bytes; default: probed at the sizes cartridges come in")
        ->type_name("BYTES")
        ->check(kNumber);
    dump->add_option("--dat", options.dat,
                     "a Logiqx XML DAT (as No-Intro publishes them) to look the ROM up in")
        ->type_name("FILE")
        ->check(kNotEmpty);
    dump->add_flag("--verify", options.verify,
                   "read every chunk twice; chunks that differ are read again until two reads "
                   "agree (at most five reads)");
    dump->add_flag("--force", options.force, "replace an existing file");
    add_chunk(dump);
    dump->add_option("--byte-order", options.byte_order,
                     "z64 (big-endian, as the cartridge bus gives it; the default), v64 (16-bit "
                     "words swapped) or n64 (little-endian 32-bit words)")
        ->type_name("z64|v64|n64")
        ->check(CLI::IsMember({"z64", "v64", "n64"}).description(""));
    add_map(dump);
    dump->add_flag("--json", options.json, "the summary as one JSON object, for scripts");
    dump->add_option("--report", options.report, kReportHelp)->type_name("FILE")->check(kNotEmpty);

    CLI::App* read = app.add_subcommand(
        "read",
        "raw bytes from a cartridge address as the reader's read command takes it (N64: the "
        "bus address, the ROM from 0x10000000; GBX: the ROM address; SFC: the SNES bus "
        "address; PCE: the card address; FC2/NES: the CPU bus, 0x8000-0xFFFF)");
    add_address(read)->required();
    read->add_option("LENGTH", texts.length, "how many bytes")->required()->check(kNumber);
    read->add_option("-o,--output", options.output, "the file")
        ->required()
        ->type_name("FILE")
        ->check(kNotEmpty);
    read->add_flag("--force", options.force, "replace an existing file");
    add_chunk(read);

    CLI::App* write = app.add_subcommand(
        "write",
        "the bytes of FILE written at ADDRESS (as read takes it) through the reader's write "
        "command, then read back and compared (SFC, PCE, NES: 256 bytes a send, 512 command "
        "bytes each; FC2: 4096 bytes a send in 256-byte blocks; GBX and N64 take no writes)");
    add_address(write)->required();
    write->add_option("FILE", options.input, "the bytes to write")->required()->check(kNotEmpty);
    write->add_flag("--no-verify", options.no_verify, "don't read the bytes back");
    add_chunk(write);

    CLI::App* trace = app.add_subcommand(
        "trace",
        "the 256 bytes at ADDRESS disassembled as 6502 code, ten trace lines from the "
        "address's low 16 bits (SFC, FC2, NES, PCE); a page that runs past 0xFFFF wraps to "
        "0x0000, as the 64 KiB trace memory does");
    add_address(trace);
    trace->add_flag("--reset", options.reset,
                    "start where the CPU's reset vector points (SFC, FC2, NES); no ADDRESS");

    CLI::App* option = app.add_subcommand("option", "sends the one-byte option VALUE (FC2, NES)");
    option->add_option("VALUE", texts.value, "0 to 255, decimal or 0x...")
        ->required()
        ->check(kNumber);

    CommandApps commands{{
        {info, Command::info},
        {dump, Command::dump},
        {read, Command::read},
        {write, Command::write},
        {trace, Command::trace},
        {option, Command::option},
    }};
    add_save_commands(app, options, texts, add_chunk, add_map, commands);
    return commands;
}

}  // namespace

ParseResult parse_options(int argc, const char* const* argv) {
    ParseResult result;
    Options& options = result.options;
    NumberTexts texts;
    CLI::App app(kDescription, "cartdump");
    app.set_version_flag("--version", std::string("cartdump ") + CARTFLASH_VERSION);
    app.require_subcommand(1);
    app.fallthrough();  // the global options also after the command's name
    app.add_option("--drive", options.drive,
                   "the reader's drive letter (E or E:), or on Linux the mount point of its "
                   "volume; default: the first removable drive that answers")
        ->type_name("LETTER")
        ->check(kNotEmpty);
    app.add_flag("-q,--quiet", options.quiet, "print errors only");
    app.add_option("--record", options.record,
                   "write down the session with the reader in FILE (a new file), for a problem "
                   "report: every drive looked at, every file opened, read and written on the "
                   "reader with its bytes (a dump's recording holds the cartridge's bytes, and "
                   "every recording the reader's serial), each result and error, the times, the "
                   "command line, version, OS and date; no other file, no user name")
        ->type_name("FILE")
        ->check(kNotEmpty);

    const CommandApps commands = add_commands(app, options, texts);

    if (argc <= 1) {
        result.text =
            "usage: cartdump [--drive LETTER] COMMAND [OPTIONS]; COMMAND is backup, info, dump, "
            "backup-save, restore-save, read, write, trace or option (see cartdump --help)";
        result.error = true;
        return result;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        result.text = app.help();
        result.exit_status = kExitDone;
        return result;
    } catch (const CLI::CallForAllHelp&) {
        result.text = app.help("", CLI::AppFormatMode::All);
        result.exit_status = kExitDone;
        return result;
    } catch (const CLI::CallForVersion&) {
        result.text = std::string("cartdump ") + CARTFLASH_VERSION + "\n";
        result.exit_status = kExitDone;
        return result;
    } catch (const CLI::ParseError& error) {
        result.text = std::string(error.what()) + " (see cartdump --help)";
        std::size_t given = 0;
        for (const auto& [command, word] : commands) {
            given += command->count();
        }
        if (given == 0) {
            for (int i = 1; i < argc; ++i) {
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
