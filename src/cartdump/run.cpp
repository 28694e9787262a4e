// The program around the commands: the command line, the DAT read before the device is
// touched, the device lock, the attach, and the model of the attached device.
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

// The library's "Init ... OK" line is for people; scripts (--json) and --quiet get none.
// Forwards every platform operation but drops console text while it is in use.
class SilentConsole final : public Platform {
public:
    explicit SilentConsole(Platform& inner) : inner_(inner) {}
    std::uint32_t present_drives() override { return inner_.present_drives(); }
    bool is_removable(char letter) override { return inner_.is_removable(letter); }
    FileHandle open_for_reading(const char* path) override { return inner_.open_for_reading(path); }
    bool seek(FileHandle file, std::uint32_t offset) override { return inner_.seek(file, offset); }
    bool read(FileHandle file, void* buffer, std::uint32_t length, std::uint32_t& count) override {
        return inner_.read(file, buffer, length, count);
    }
    FileHandle create_for_writing(const char* path) override {
        return inner_.create_for_writing(path);
    }
    bool write(FileHandle file, const void* data, std::uint32_t length,
               std::uint32_t& count) override {
        return inner_.write(file, data, length, count);
    }
    bool close(FileHandle file) override { return inner_.close(file); }
    LockOutcome lock_devices() override { return inner_.lock_devices(); }
    void unlock_devices() override { inner_.unlock_devices(); }
    void write_console(std::string_view, TextColour) override {}
    int prompt_for_key(std::string_view) override { return inner_.read_char(); }
    std::optional<std::string> environment_variable(const char* name) override {
        return inner_.environment_variable(name);
    }
    void sleep_ms(std::uint32_t milliseconds) override { inner_.sleep_ms(milliseconds); }

private:
    Platform& inner_;
};

bool attach_quietly(char letter) {
    SilentConsole silent(platform());
    const ScopedPlatform quiet(silent);
    return attach_device(letter, 0);
}

}  // namespace

int run_command(const Options& options) {
    // With "-o -" standard output carries the file, so every message goes to standard error.
    const bool file_on_standard_output =
        (options.command == Command::dump || options.command == Command::read) &&
        options.output == kStandardOutputName;
    const Console console(options.quiet, file_on_standard_output);
    host().catch_interrupt();

    // An output file that can't be, said before the reader is touched: a dump would be lost.
    if ((options.command == Command::dump || options.command == Command::read) &&
        !options.output.empty()) {
        if (const std::optional<OutputRefusal> refusal =
                output_refusal(options.output, options.force)) {
            console.error(refusal->line);
            return refusal->exit_status;
        }
    }

    // A DAT that can't be read is a mistake on the command line: said before the device is.
    std::optional<rom::DatFile> dat;
    if (options.command == Command::dump && !options.dat.empty()) {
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
    }

    std::vector<std::uint8_t> input;
    if (options.command == Command::write) {
        std::string error;
        const std::optional<std::string> text =
            host().read_file(options.input, kLargestWriteFile, error);
        if (!text) {
            console.error("FILE: " + error);
            return kExitUsage;
        }
        if (text->empty()) {
            console.error("FILE: " + options.input + " is empty: nothing to write");
            return kExitUsage;
        }
        input.assign(text->begin(), text->end());
    }

    char letter = 0;
    if (!options.drive.empty()) {
        const std::optional<char> given = host().drive_letter(options.drive);
        if (!given) {
            console.error("--drive " + options.drive + ": no such drive");
            return kExitFailed;
        }
        letter = *given;
    }

    const DeviceLock lock;
    if (!lock.held()) {
        console.error(lock.outcome() == LockOutcome::busy
                          ? "another program is using the cartridge reader (an update or a "
                            "dump): wait for it to finish, then try again; nothing was read"
                          : "the host-wide device lock could not be taken, so another program "
                            "may be using the reader: nothing was read");
        return kExitFailed;
    }

    // Found first, so that "none there" and "not one we know" are told apart; the attach then
    // probes the drive found once more.
    if (!find_device(letter, nullptr)) {
        console.error("no cartridge reader found" +
                      (letter != 0 ? std::string(" on drive ") + letter + ":" : std::string()));
        return kExitFailed;
    }
    const char found = DeviceDrive;
    const bool attached = options.quiet || options.json || file_on_standard_output
                              ? attach_quietly(found)
                              : attach_device(found, 0);
    if (!attached) {
        console.error(std::string("the device on drive ") + found + ": reports " +
                      shown_text(DeviceIdentity.data()) +
                      ", which is no cartridge reader cartdump knows");
        return kExitFailed;
    }
    const CartridgeModel* model = attached_model();
    if (model == nullptr) {
        console.error(std::string("the reader on drive ") + DeviceDrive + ": (" +
                      shown_text(DeviceIdentity.data()) +
                      ") is of a model cartdump can't read yet");
        return kExitFailed;
    }

    // From here on every operation on the reader's files is timed: a reader that stops
    // answering is said while it is waited for, and how it ended once it does.
    StallWatch watch([] { return host().now_ms(); },
                     [&console](std::string_view line) { console.error(line); });
    watch.at(CartridgeTable.rom_base);
    WatchedPlatform watched(platform(), watch);
    const ScopedPlatform timed(watched);
    const StallWatchThread ticking(watch);
    const Session session{options, *model, console, dat ? &*dat : nullptr, &input, &watch};
    switch (options.command) {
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
    }
    return kExitFailed;
}

int cartdump_main(int argc, const char* const* argv) {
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
