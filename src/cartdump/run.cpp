// The program around the commands: the command line (and a double-click, which runs backup),
// the DAT read before the device is touched, the device lock, the attach, and the model of the
// attached device.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cartdump/commands.h"
#include "device/device_link.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/session_recording.h"

namespace cartflash::cartdump {

namespace {

// cartflash's words: the window stays until the user has read it.
constexpr const char* kExitPrompt = "press any key to exit.\n";

// The first bytes of a reader's identity while its bootloader runs instead of its application.
constexpr std::string_view kBootloaderIdentity = "BOOT_";

constexpr char kFirstScannedDrive = 'D';
constexpr char kLastScannedDrive = 'Z';

std::string no_reader_found(char letter) {
    if (letter != 0) {
        return std::string("no cartridge reader found on drive ") + letter +
               ": (its status file did not answer there); check --drive, or leave it out to "
               "look at every removable drive";
    }
    return std::string("no cartridge reader found: looked at the removable drives ") +
           kFirstScannedDrive + ": to " + kLastScannedDrive +
           ":; plug the reader in, or point at it with --drive (its letter, or on Linux the "
           "mount point of its volume)";
}

std::string not_attached(const Attachment& attached, char letter) {
    if (attached.outcome == AttachOutcome::no_device) {
        return no_reader_found(letter);
    }
    const std::string identity = DeviceIdentity.data();
    if (identity.starts_with(kBootloaderIdentity)) {
        return "the reader is in its bootloader (an update did not finish): run cartflash to "
               "finish it";
    }
    if (attached.outcome == AttachOutcome::unknown_model) {
        return std::string("the device on drive ") + DeviceDrive + ": reports " + identity +
               ", which is no cartridge reader cartdump knows";
    }
    return std::string("the reader on drive ") + DeviceDrive + ": (" + identity +
           ") is of a model cartdump can't read yet";
}

// An output file that can't be, said before the reader is touched: a dump would be lost.
// nullopt: go on; else the exit status, the reason said.
std::optional<int> refuse_output(const Options& options, const Console& console) {
    if ((options.command == Command::dump || options.command == Command::read) &&
        !options.output.empty()) {
        if (const std::optional<OutputRefusal> refusal =
                output_refusal(options.output, options.force)) {
            console.error(refusal->line);
            return refusal->exit_status;
        }
    }
    return std::nullopt;
}

// --dat, read and parsed; a DAT that can't be read is a mistake on the command line, said
// before the device is touched. nullopt: go on (`dat` set when given); else the exit status.
std::optional<int> read_dat(const Options& options, const Console& console,
                            std::optional<rom::DatFile>& dat) {
    if ((options.command != Command::dump && options.command != Command::backup) ||
        options.dat.empty()) {
        return std::nullopt;
    }
    std::string error;
    const std::optional<std::string> text = host().read_file(options.dat, kLargestDat, error);
    if (!text) {
        console.error("--dat: " + error);
        return kExitUsage;
    }
    dat = rom::parse_dat(*text, error);
    if (!dat) {
        console.error("--dat: " + options.dat + ": " + error);
        return kExitUsage;
    }
    return std::nullopt;
}

// write's and restore-save's FILE into `input`. nullopt: go on; else the exit status, said.
std::optional<int> read_input(const Options& options, const Console& console,
                              std::vector<std::uint8_t>& input) {
    if (options.command != Command::write && options.command != Command::restore_save) {
        return std::nullopt;
    }
    std::string error;
    const std::optional<std::string> text = host().read_file(
        options.input, options.command == Command::write ? kLargestWriteFile : kLargestSaveFile,
        error);
    if (!text) {
        console.error("FILE: " + error);
        return kExitUsage;
    }
    if (text->empty()) {
        console.error("FILE: " + options.input + " is empty: nothing to write");
        return kExitUsage;
    }
    input.assign(text->begin(), text->end());
    return std::nullopt;
}

// What is refused or read before the device is touched: the output file, --dat, FILE.
// nullopt: go on; else the exit status, the reason said.
std::optional<int> check_before_device(const Options& options, const Console& console,
                                       std::optional<rom::DatFile>& dat,
                                       std::vector<std::uint8_t>& input) {
    if (const std::optional<int> refused = refuse_output(options, console)) {
        return refused;
    }
    if (const std::optional<int> refused = read_dat(options, console, dat)) {
        return refused;
    }
    return read_input(options, console, input);
}

// --drive as a letter into `letter` (0: every removable drive is looked at). False: said.
bool given_drive(const Options& options, const Console& console, char& letter) {
    if (options.drive.empty()) {
        return true;
    }
    const std::optional<char> given = platform().drive_letter_of(options.drive);
    if (!given) {
        console.error("--drive " + options.drive + ": no such drive");
        return false;
    }
    letter = *given;
    return true;
}

// The command the options name, on the session.
int run_session(const Session& session) {
    switch (session.options.command) {
        case Command::info:
            return run_info(session);
        case Command::dump:
            return run_dump(session);
        case Command::read:
            return run_read(session);
        case Command::write:
            return run_write(session);
        case Command::trace:
            return run_trace(session);
        case Command::option:
            return run_option(session);
        case Command::backup_save:
            return run_backup_save(session);
        case Command::restore_save:
            return run_restore_save(session);
        case Command::backup:
            return run_backup(session);
    }
    return kExitFailed;
}

// The command on the attached reader, with every operation on the reader's files timed: a
// reader that stops answering is said while it is waited for, and how it ended once it does.
int run_attached(const Options& options, const Console& console, const Attachment& attached,
                 const CartridgeModel& model, const rom::DatFile* dat,
                 const std::vector<std::uint8_t>& input) {
    // The attach's line, for people: scripts (--json) and --quiet get none.
    if (!options.json) {
        console.line("Init " + shown_text(DeviceIdentity.data()) + " OK");
    }
    StallWatch watch([] { return host().now_ms(); },
                     [&console](std::string_view line) { console.error(line); });
    watch.at(CartridgeTable.rom_base);
    WatchedPlatform watched(platform(), watch);
    const ScopedPlatform timed(watched);
    const StallWatchThread ticking(watch);
    const Session session{options, model, installed_slots(attached.model), console, dat, &input,
                          nullptr, &watch};
    return run_session(session);
}

}  // namespace

int run_command(const Options& options) {
    // With "-o -" standard output carries the file, so every message goes to standard error.
    const bool file_on_standard_output =
        (options.command == Command::dump || options.command == Command::read) &&
        options.output == kStandardOutputName;
    const Console console(options.quiet, file_on_standard_output);
    host().catch_interrupt();

    std::optional<rom::DatFile> dat;
    std::vector<std::uint8_t> input;
    if (const std::optional<int> refused = check_before_device(options, console, dat, input)) {
        return *refused;
    }
    char letter = 0;
    if (!given_drive(options, console, letter)) {
        return kExitFailed;
    }

    const DeviceLock lock;
    if (!lock.held()) {
        console.error(lock.outcome() == LockOutcome::busy
                          ? "another cartflash or cartdump is using the reader: wait for it to "
                            "finish, then try again; nothing was read"
                          : "the host-wide device lock could not be taken, so another program "
                            "may be using the reader: nothing was read");
        return kExitFailed;
    }
    const Attachment attached = attach_model(letter, 0);
    const CartridgeModel* model =
        attached.outcome == AttachOutcome::attached ? cartdump_model(attached.model) : nullptr;
    if (model == nullptr) {
        console.error(not_attached(attached, letter));
        return kExitFailed;
    }
    return run_attached(options, console, attached, *model, dat ? &*dat : nullptr, input);
}

int cartdump_main(int argc, const char* const* argv) {
    // A double-click from Explorer: no arguments, and a console window of its own that closes
    // when the program ends. The everyday job, then a prompt that keeps the window open.
    if (argc <= 1 && host().owns_console()) {
        Options options;
        options.command = Command::backup;
        const int status = run_command(options);
        platform().prompt_for_key(kExitPrompt);
        return status;
    }
    const ParseResult parsed = parse_options(argc, argv);
    if (parsed.outcome == ParseOutcome::exit) {
        if (parsed.error) {
            Console(false).error(parsed.text);
        } else {
            Console(false).raw(parsed.text);
        }
        return parsed.exit_status;
    }
    if (parsed.options.record.empty()) {
        return run_command(parsed.options);
    }
    std::string error;
    const std::unique_ptr<SessionRecording> session = SessionRecording::start(
        parsed.options.record, "cartdump", CARTFLASH_VERSION,
        std::span<const char* const>(argv, static_cast<std::size_t>(argc)), error);
    if (!session) {
        Console(false).error(error);
        return kExitUsage;
    }
    const int status = run_command(parsed.options);
    if (const std::string complaint = session->finish(status); !complaint.empty()) {
        Console(false).error(complaint);
    }
    return status;
}

}  // namespace cartflash::cartdump
