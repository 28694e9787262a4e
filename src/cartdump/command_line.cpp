// cartdump's commands and their options, put on the CLI11 app of parse_options: one function
// per command, the options several take alike once, and the table of the commands.
#include "cartdump/command_line.h"

#include <CLI/CLI.hpp>

#include <array>

#include "common/number_text.h"

namespace cartflash::cartdump {

namespace {

// Everything here is declared on the CLI11 app before it parses, and no command runs from here.
// Flags, names and file paths bind straight to fields of Options, while numbers stay text in
// NumberTexts and are tested only for being readable as numbers. CLI11 keeps references to those
// fields, so both structs must outlive the parse. add_commands walks kCommandRows, lets each row's
// function build its subcommand, and hands back each subcommand's app paired with its Command, so
// the caller can tell which one was given.
const char* const kChunkHelp =
    "bytes per read command, or auto (the default). After a read command the reader shows at "
    "least 512 bytes of the cartridge. auto: on GBX and N64 the longest of 65536, 16384, 4096 "
    "and 2048 that one long read and 512-byte reads of the same bytes agree on at the ROM's "
    "start and its middle (else 512), every long read then confirmed by the next, the chunk "
    "halved where that keeps failing; the other models read their dump file 64 KiB at a time. "
    "A length given is checked once, then taken as given";

// CLI11 validator for the command line's numbers.
std::string check_number(const std::string& text) {
    // CLI11 takes an empty string from a validator as success and other text as the error message
    // to show.
    return parse_number(text) ? std::string() : "'" + text + "' is not a number (decimal or 0x...)";
}

// The empty second argument is the validator's description. CLI11 would otherwise append it to the
// option's type in the help.
const CLI::Validator kNumber(check_number, "");

// --chunk: a number, or auto.
const CLI::Validator kChunk(
    [](const std::string& text) { return text == "auto" ? std::string() : check_number(text); },
    "");

// An option that takes a value takes no empty one: `--dat ""` is a mistake, not "no DAT".
std::string check_not_empty(const std::string& text) {
    // CLI11 runs a check only on a value that was given, so leaving the option out still passes
    // and the field stays as it was.
    return text.empty() ? std::string("an empty value names nothing") : std::string();
}

const CLI::Validator kNotEmpty(check_not_empty, "");

const char* const kMapHelp =
    "SFC: read by this layout (lorom, hirom or exhirom) instead of the one the cartridge's "
    "header scores";

const char* const kReportHelp =
    "also write the report a preservation database asks for (the reader, the header and its "
    "checks, the size, retries, speed and each file's CRC32, MD5, SHA-1 and SHA-256) to FILE";

// Shared by backup-save and restore-save. The dump's --size has its own help text because it means
// the ROM's size.
const char* const kSaveSizeHelp =
    "the save's size in bytes, where the header (SFC: its RAM-size byte) or the model's table "
    "is wrong for the board";

// ---- The options several commands take alike -----------------------------------------------

void add_chunk(CLI::App* command, NumberTexts& texts) {
    // The text is stored unchanged, so "auto" and a number arrive in the same field and are told
    // apart after the parse.
    command->add_option("--chunk", texts.chunk, kChunkHelp)->type_name("BYTES|auto")->check(kChunk);
}

// A name without dashes makes this a positional argument. The option is returned so that the
// caller decides whether it is required: read and write do so, trace does not.
CLI::Option* add_address(CLI::App* command, NumberTexts& texts) {
    return command->add_option("ADDRESS", texts.address, "the address, decimal or 0x...")
        ->check(kNumber);
}

// IsMember without a filter compares exactly, so "hirom" passes and "HiROM" is refused. Its
// description is blanked because type_name already lists the choices in the help.
void add_map(CLI::App* command, Options& options) {
    command->add_option("--map", options.map, kMapHelp)
        ->type_name("lorom|hirom|exhirom")
        ->check(CLI::IsMember({"lorom", "hirom", "exhirom"}).description(""));
}

void add_dat(CLI::App* command, Options& options) {
    command
        ->add_option("--dat", options.dat,
                     "a Logiqx XML DAT (as No-Intro publishes them) to look the ROM up in")
        ->type_name("FILE")
        ->check(kNotEmpty);
}

// For dump and backup-save. The backup command takes no --report because its own TITLE.txt is the
// report.
void add_report(CLI::App* command, Options& options) {
    command->add_option("--report", options.report, kReportHelp)
        ->type_name("FILE")
        ->check(kNotEmpty);
}

// Also spelled --size on the command line, but stored in save_size, apart from the ROM size that
// dump keeps in texts.size. The two can't clash because each belongs to a different subcommand.
void add_save_size(CLI::App* command, NumberTexts& texts) {
    command->add_option("--size", texts.save_size, kSaveSizeHelp)
        ->type_name("BYTES")
        ->check(kNumber);
}

// ---- The commands, each on `app` with its options; result: the command's app ---------------

CLI::App* add_info(CLI::App& app, Options& options, NumberTexts& texts) {
    // The parent app owns the subcommand. The pointer returned, here and in the functions below,
    // is valid only as long as `app` lives.
    CLI::App* info = app.add_subcommand("info", "the reader, its model and the cartridge header");
    info->add_flag("--json", options.json, "the same as one JSON object, for scripts");
    add_chunk(info, texts);
    add_map(info, options);
    return info;
}

CLI::App* add_dump(CLI::App& app, Options& options, NumberTexts& texts) {
    CLI::App* dump = app.add_subcommand("dump", "the whole ROM into a file, checked");
    // An empty options.output carries meaning later: read_dump then takes the name from the
    // header, and keep_dump may rename the finished file after the DAT's game. A name given here
    // is kept through both.
    dump->add_option("-o,--output", options.output,
                     "the file (default: named from the header, e.g. TITLE.z64, or from the "
                     "DAT's name when the ROM is in the DAT)")
        ->type_name("FILE")
        ->check(kNotEmpty);
    dump->add_option("--size", texts.size,
                     "the ROM's size in bytes; default: probed at the sizes cartridges come in")
        ->type_name("BYTES")
        ->check(kNumber);
    add_dat(dump, options);
    // A chunk that the size probe has read already counts that as its first read, so one more
    // agreeing read is enough for it.
    dump->add_flag("--verify", options.verify,
                   "read every chunk twice; chunks that differ are read again until two reads "
                   "agree (at most five reads)");
    dump->add_flag("--force", options.force, "replace an existing file");
    add_chunk(dump, texts);
    // The same four bus bytes 80 37 12 40 are stored so in z64, as 37 80 40 12 in v64 and as 40 12
    // 37 80 in n64. The DAT lookup isn't affected by the choice, since it uses hashes of the bytes
    // in bus order.
    dump->add_option("--byte-order", options.byte_order,
                     "z64 (big-endian, as the cartridge bus gives it; the default), v64 (16-bit "
                     "words swapped) or n64 (little-endian 32-bit words)")
        ->type_name("z64|v64|n64")
        ->check(CLI::IsMember({"z64", "v64", "n64"}).description(""));
    add_map(dump, options);
    dump->add_flag("--json", options.json, "the summary as one JSON object, for scripts");
    add_report(dump, options);
    return dump;
}

CLI::App* add_read(CLI::App& app, Options& options, NumberTexts& texts) {
    CLI::App* read = app.add_subcommand(
        "read",
        "raw bytes from a cartridge address as the reader's read command takes it (N64: the "
        "bus address, the ROM from 0x10000000; GBX: the ROM address; SFC: the SNES bus "
        "address; PCE: the card address; FC2/NES: the CPU bus, 0x8000-0xFFFF)");
    // CLI11 fills positional arguments in the order they were added, so ADDRESS has to be added
    // before LENGTH.
    add_address(read, texts)->required();
    read->add_option("LENGTH", texts.length, "how many bytes")->required()->check(kNumber);
    // Required here, unlike in dump and backup-save: raw bytes from any address have no header
    // title to name a file after.
    read->add_option("-o,--output", options.output, "the file")
        ->required()
        ->type_name("FILE")
        ->check(kNotEmpty);
    read->add_flag("--force", options.force, "replace an existing file");
    add_chunk(read, texts);
    return read;
}

CLI::App* add_write(CLI::App& app, Options& options, NumberTexts& texts) {
    CLI::App* write = app.add_subcommand(
        "write",
        "the bytes of FILE written at ADDRESS (as read takes it) through the reader's write "
        "command, then read back and compared (SFC, PCE, NES: 256 bytes a send, 512 command "
        "bytes each; FC2: 4096 bytes a send in 256-byte blocks; GBX and N64 take no writes)");
    // Added before FILE for the same reason as in read: the first bare word must be the address.
    add_address(write, texts)->required();
    write->add_option("FILE", options.input, "the bytes to write")->required()->check(kNotEmpty);
    write->add_flag("--no-verify", options.no_verify, "don't read the bytes back");
    add_chunk(write, texts);
    return write;
}

// With ADDRESS 0xFFF0 the 256 bytes are the 16 up to 0xFFFF, then the 240 from 0x0000 to 0x00EF.
CLI::App* add_trace(CLI::App& app, Options& options, NumberTexts& texts) {
    CLI::App* trace = app.add_subcommand(
        "trace",
        "the 256 bytes at ADDRESS disassembled as 6502 code, ten trace lines from the "
        "address's low 16 bits (SFC, FC2, NES, PCE); a page that runs past 0xFFFF wraps to "
        "0x0000, as the 64 KiB trace memory does");
    // Left optional because --reset finds the start address by itself.
    add_address(trace, texts);
    trace->add_flag("--reset", options.reset,
                    "start where the CPU's reset vector points (SFC, FC2, NES); no ADDRESS");
    return trace;
}

// The Options parameter goes unused but must stay: the function's type has to match the `add`
// pointer in CommandRow.
CLI::App* add_option_command(CLI::App& app, Options& /*options*/, NumberTexts& texts) {
    CLI::App* option = app.add_subcommand("option", "sends the one-byte option VALUE (FC2, NES)");
    // kNumber tells only whether the text is a number, so 256 gets past this check. The range is
    // left to parse_options, which works from texts.value.
    option->add_option("VALUE", texts.value, "0 to 255, decimal or 0x...")
        ->required()
        ->check(kNumber);
    return option;
}

CLI::App* add_backup_save(CLI::App& app, Options& options, NumberTexts& texts) {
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
    // The size stays text here too; without the option the header or the model's table decides it.
    add_save_size(backup_save, texts);
    add_map(backup_save, options);
    backup_save->add_flag("--force", options.force, "replace an existing file");
    backup_save->add_flag("--json", options.json, "the summary as one JSON object, for scripts");
    add_report(backup_save, options);
    add_chunk(backup_save, texts);
    return backup_save;
}

CLI::App* add_restore_save(CLI::App& app, Options& options, NumberTexts& texts) {
    CLI::App* restore_save = app.add_subcommand(
        "restore-save",
        "FILE written into the cartridge's save (SFC, FC2, NES), after the save it replaces has "
        "been backed up beside FILE, then read back and compared");
    // Bound to options.input, the field write also uses, so both commands' files are taken from
    // one place. The size named in the help isn't checked at this point.
    restore_save->add_option("FILE", options.input, "the save to write, exactly the save's size")
        ->required()
        ->check(kNotEmpty);
    restore_save->add_flag("--no-backup", options.no_backup,
                           "don't back up the save that FILE replaces");
    add_save_size(restore_save, texts);
    add_map(restore_save, options);
    add_chunk(restore_save, texts);
    return restore_save;
}

// There is no --verify here, as the ROM is read that way in any case.
CLI::App* add_backup(CLI::App& app, Options& options, NumberTexts& texts) {
    CLI::App* backup = app.add_subcommand(
        "backup",
        "everything on the cartridge at once into DIR/TITLE/: the ROM as `dump --verify` takes "
        "it, the save where there is one, and the report TITLE.txt");
    backup->add_option("DIR", options.folder,
                       "the folder (default: the current folder; on Windows Documents\\cartdump)");
    add_dat(backup, options);
    add_map(backup, options);
    add_chunk(backup, texts);
    return backup;
}

// How each command is put on the command line: the word it stands for, and the function that
// adds it with its options. In this order `--help` lists them.
struct CommandRow {
    Command command;
    // A plain function pointer, so the table can be constexpr; each function in it needs exactly
    // this signature.
    CLI::App* (*add)(CLI::App& app, Options& options, NumberTexts& texts);
};

// A row's position is also its index in the CommandApps that add_commands returns.
constexpr auto kCommandRows = std::to_array<CommandRow>({
    // command, adds it
    {Command::info, add_info},
    {Command::dump, add_dump},
    {Command::read, add_read},
    {Command::write, add_write},
    {Command::trace, add_trace},
    {Command::option, add_option_command},
    {Command::backup_save, add_backup_save},
    {Command::restore_save, add_restore_save},
    {Command::backup, add_backup},
});

// add_commands fills an array of kCommandCount entries by row number. One row too many would write
// past its end, and one too few would leave an entry with a null app, so a new command needs both
// the row and the count changed.
static_assert(kCommandRows.size() == kCommandCount);

}  // namespace

void add_program_options(CLI::App& app, Options& options) {
    // Bound to the main app rather than a subcommand, so these options are declared once and serve
    // every command.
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
}

CommandApps add_commands(CLI::App& app, Options& options, NumberTexts& texts) {
    // Starts with null app pointers; the loop then replaces each entry, as the table and the array
    // have the same length.
    CommandApps commands{};
    for (std::size_t i = 0; i < kCommandRows.size(); ++i) {
        commands[i] = {kCommandRows[i].add(app, options, texts), kCommandRows[i].command};
    }
    return commands;
}

}  // namespace cartflash::cartdump
