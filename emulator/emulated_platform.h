// The emulated device plugged in behind the platform interface, in-process: the device model
// (device_model.h) on a removable drive, and the rest of the host around it: other drives,
// open files, the console (recorded), no keyboard, a virtual clock and a log of every
// platform call, so that tests never wait for real.
//
// Independent of any test framework; the demonstration program drives it too.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/device_model.h"
#include "platform/platform.h"

namespace cartflash::emulator {

// Faults of the host around the device (the device's own are DeviceFaults).
struct Faults {
    bool create_fails = false;                   // the command file can't be created
    std::optional<std::uint16_t> send_fails_on;  // a write carrying this command word fails
    // The close of send number N (command files written, counted from 1 since the device was
    // plugged in) fails to flush: its command never reaches the device.
    std::optional<std::uint32_t> flush_fails_at;
    // lock_devices() gives this (busy or failed) instead of taking the lock.
    std::optional<LockOutcome> lock_refused;
    bool status_unopenable = false;                       // the status file can't be opened
    std::optional<std::uint32_t> status_size;             // the status file is this short
    std::optional<std::uint32_t> checksum_read_fails_at;  // after 0xE2F0 for this address,
                                                          // the status file can't be opened
};

// The in-process device: what it is and what it keeps, and where and how it starts.
struct Options {
    char letter = 'E';
    Mode mode = Mode::application;
    // Identities, new version, reboot time and the cartridge in the slot (of the model the
    // application identity names; its image, board map, window and flaky reads are
    // emulated_cartridge.h's).
    DeviceConfig device;
    // Flash (by default a valid old application), boot flag, serial and the identity the
    // application reports.
    PersistentState state;
};

// A device whose application reports `identity` before any update, with the cartridge of the
// model it names: the identity of both `options.device` and `options.state`.
inline void set_application_identity(Options& options, const std::string& identity) {
    options.device.application_identity = identity;
    options.state.application_identity = identity;
}

// The host-wide device lock as the emulated hosts keep it: a host holds it while `holder`
// names it. Hosts that share one record stand for processes of one machine.
struct HostLock {
    const void* holder = nullptr;
};

// One console write as the program issued it.
struct ConsoleWrite {
    TextColour colour;
    std::string text;
    bool operator==(const ConsoleWrite&) const = default;
};

// Another drive of the host, for the scan: a plain folder of files.
struct OtherDrive {
    bool removable = false;
    std::map<std::string, std::vector<std::uint8_t>> files;  // by name, "T-DRIVER.DMP"
};

class EmulatedPlatform final : public Platform {
public:
    explicit EmulatedPlatform(Options options = {});
    // A host is one place: its lock record points into it.
    EmulatedPlatform(const EmulatedPlatform&) = delete;
    EmulatedPlatform& operator=(const EmulatedPlatform&) = delete;

    // ---- Setup ----------------------------------------------------------------------------
    Faults faults;
    // The device's own faults.
    DeviceFaults& device_faults() { return model_.faults; }
    void add_drive(char letter, OtherDrive drive);
    // The host's environment, as environment_variable() reads it. It holds the switch that
    // lets a build with the development payload flash: this host is what that payload is for.
    std::map<std::string, std::string> environment{{"CARTFLASH_DEVELOPMENT_PAYLOAD", "1"}};
    // Console and clock of another platform: console writes are recorded and also passed on,
    // input comes from it, and sleeps wait for real on it (the demonstration).
    void pass_through_to(Platform& host) { host_ = &host; }
    // Takes the device lock in `shared` from now on, with every other host that shares it
    // (by default each host has a record of its own). `shared` must outlive the host.
    void share_lock(HostLock& shared) { lock_ = &shared; }

    // ---- What happened ---------------------------------------------------------------------
    // Every platform call, one line each: "present", "removable E", "open E:\T-DRIVER.DMP",
    // "seek 32768", "read 2048", "close", "create E:\CMD.CMD", "write 512", "sleep 300",
    // "format", "console", "input", "lock", "unlock" (and "... failed" where a call failed,
    // "lock busy" where the lock was refused).
    const std::vector<std::string>& calls() const { return calls_; }
    // Every command the device accepted, in order.
    const std::vector<ReceivedCommand>& commands() const { return model_.commands(); }
    // The command words alone.
    std::vector<std::uint16_t> command_words() const;
    // Command files written and closed so far (sends), whether or not they reached the device.
    std::uint32_t sends() const { return sends_; }
    // Whether this host holds the device lock.
    bool holds_lock() const { return lock_->holder == this; }
    // Packets refused for a wrong marker or seal.
    std::uint32_t bad_packets() const { return model_.bad_packets(); }
    const std::vector<ConsoleWrite>& console() const { return console_; }
    // All console text, colours dropped.
    std::string console_text() const;
    std::uint64_t now_ms() const { return now_ms_; }

    // ---- Device state ----------------------------------------------------------------------
    Mode mode() { return model_.mode(now_ms_); }  // settles a finished reboot first
    bool boot_flag() const { return model_.boot_flag(); }
    bool rebooting() { return model_.rebooting(now_ms_); }
    std::uint32_t reboots() const { return model_.reboots(); }
    const std::vector<std::uint8_t>& flash() const { return model_.flash(); }
    std::uint16_t flash_block_checksum(std::uint32_t block) const {
        return model_.flash_block_checksum(block);
    }
    std::string identity() { return model_.identity(now_ms_); }  // what the status file shows
    // The cartridge in the slot; null when the identity names no model.
    const EmulatedCartridge* cartridge() const { return model_.cartridge(); }
    std::uint32_t block_writes(std::uint32_t block) const { return model_.block_writes(block); }
    std::uint32_t block_erases(std::uint32_t block) const { return model_.block_erases(block); }
    // The device itself.
    DeviceModel& model() { return model_; }

    // ---- Power -----------------------------------------------------------------------------
    // The cable pulled: the drive goes, and the device loses everything in RAM.
    void power_off() { model_.power_off(); }
    // Plugged in again: the bootloader decides from boot flag and flash what runs.
    void power_on() { model_.power_on(); }

    // ---- Platform --------------------------------------------------------------------------
    std::uint32_t present_drives() override;
    bool is_removable(char letter) override;
    std::optional<char> drive_letter_of(const std::string& given) override {
        return plain_drive_letter(given);  // the plain forms: the emulated drives have no folders
    }
    FileHandle open_for_reading(const char* path) override;
    bool seek(FileHandle file, std::uint32_t offset) override;
    bool read(FileHandle file, void* buffer, std::uint32_t length, std::uint32_t& count) override;
    FileHandle create_for_writing(const char* path) override;
    bool write(FileHandle file, const void* data, std::uint32_t length,
               std::uint32_t& count) override;
    bool close(FileHandle file) override;
    void write_console(std::string_view text, TextColour colour) override;
    LockOutcome lock_devices() override;
    void unlock_devices() override;
    int prompt_for_key(std::string_view prompt) override;
    std::optional<std::string> environment_variable(const char* name) override;
    void sleep_ms(std::uint32_t milliseconds) override;

private:
    struct OpenFile {
        char letter;
        std::string name;
        bool writing;
        std::uint32_t position;
        std::vector<std::uint8_t> snapshot;  // contents as of the open, for reads
        std::vector<std::uint8_t> written;   // what the writes left, handed over at the close
        // The device's dump file: read from the cartridge at each read, as a drive opened
        // without buffering does (the file is large and changes only with commands).
        bool live_dump = false;
    };

    void log(std::string line) { calls_.push_back(std::move(line)); }
    bool device_present() { return model_.present(now_ms_); }
    std::vector<std::uint8_t> status_file();
    std::optional<std::vector<std::uint8_t>> file_contents(char letter, const std::string& name);

    char letter_;
    DeviceModel model_;
    Platform* host_ = nullptr;
    std::map<char, OtherDrive> other_drives_;
    std::map<FileHandle, OpenFile> open_files_;
    FileHandle next_handle_ = 1;

    std::vector<std::string> calls_;
    std::vector<ConsoleWrite> console_;
    std::uint64_t now_ms_ = 0;
    std::uint32_t sends_ = 0;
    HostLock own_lock_;
    HostLock* lock_ = &own_lock_;
};

}  // namespace cartflash::emulator
