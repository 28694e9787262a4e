// The emulated device: an N64 cartridge reader/writer on a removable drive, with its
// application and bootloader firmware, flash, serial and reply files, plugged in behind the
// platform interface. It also stands in for the rest of the host: other drives, the console
// (recorded), standard input and a virtual clock, so that tests never wait for real.
//
// Independent of any test framework; the demonstration program drives it too.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/emulated_cartridge.h"
#include "platform/platform.h"

namespace cartflash::emulator {

inline constexpr std::uint32_t kFlashBase = 0x08004000;
inline constexpr std::uint32_t kFlashBlockSize = 1024;
inline constexpr std::uint32_t kFlashBlockCount = 30;
inline constexpr std::uint32_t kFlashSize = kFlashBlockSize * kFlashBlockCount;
inline constexpr std::uint8_t kErased = 0xFF;

inline constexpr std::uint32_t kStatusIdentityOffset = 0x8000;
inline constexpr std::uint32_t kStatusFileSize = 0x8800;  // identity page plus a spare unit
inline constexpr std::uint32_t kDumpFileSize = 0x10000;

// CRC-16/XMODEM, computed bit by bit: the device's checksum of a flash block. Written apart
// from the host's table-driven seal so that a fault in one shows against the other.
std::uint16_t device_crc16(const std::uint8_t* data, std::size_t length);

// What the device runs.
enum class Mode { application, bootloader };

// Faults a test can inject.
struct Faults {
    bool create_fails = false;                   // the command file can't be created
    std::optional<std::uint16_t> send_fails_on;  // a write carrying this command word fails
    bool status_unopenable = false;              // the status file can't be opened
    std::optional<std::uint32_t> status_size;    // the status file is this short
    std::optional<std::uint32_t> checksum_read_fails_at;  // after 0xE2F0 for this address,
                                                          // the status file can't be opened
    std::optional<std::uint32_t> block_never_verifies;    // writes to this block program wrong
    bool stays_away_after_reboot = false;                 // the drive never comes back
    std::optional<std::uint32_t> unplugged_after;         // the drive goes for good once this
                                                          // many commands have arrived
};

struct Options {
    char letter = 'E';
    // Application identity; its first 12 bytes and the new version make the identity after a
    // successful update.
    std::string application_identity = "N64_PCB20_FW312";
    std::string bootloader_identity = "BOOT_N64P2_V100";
    std::uint32_t new_version = 313;
    Mode mode = Mode::application;
    std::array<std::uint8_t, 8> serial{0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81};
    std::uint32_t reboot_ms = 1500;  // the drive is gone this long after a reboot command
    // Initial flash; empty means a valid old application (block 0 not erased).
    std::vector<std::uint8_t> flash;
    // The cartridge in the slot, of the model the application identity names (none for an
    // identity of no model). It answers its commands while the application runs.
    CartridgeOptions cartridge;
};

// One console write as the program issued it.
struct ConsoleWrite {
    TextColour colour;
    std::string text;
    bool operator==(const ConsoleWrite&) const = default;
};

// One command packet that reached the device with a good marker and seal.
struct ReceivedCommand {
    std::uint16_t word;
    std::array<std::uint8_t, 512> packet;
};

// Another drive of the host, for the scan: a plain folder of files.
struct OtherDrive {
    bool removable = false;
    std::map<std::string, std::vector<std::uint8_t>> files;  // by name, "T-DRIVER.DMP"
};

class EmulatedDevice final : public Platform {
public:
    explicit EmulatedDevice(Options options = {});

    // ---- Setup ----------------------------------------------------------------------------
    Faults faults;
    void add_drive(char letter, OtherDrive drive);
    // Text that read_char() hands out, one character a call, then end of input.
    void set_input(std::string text) { input_ = std::move(text); }
    // Console and clock of another platform: console writes are recorded and also passed on,
    // input comes from it, and sleeps wait for real on it (the demonstration).
    void pass_through_to(Platform& host) { host_ = &host; }

    // ---- What happened ---------------------------------------------------------------------
    // Every platform call, one line each: "present", "removable E", "open E:\T-DRIVER.DMP",
    // "seek 32768", "read 2048", "close", "create E:\CMD.CMD", "write 512", "sleep 300",
    // "format", "console", "input" (and "... failed" where a call failed).
    const std::vector<std::string>& calls() const { return calls_; }
    // Every command the device accepted, in order.
    const std::vector<ReceivedCommand>& commands() const { return commands_; }
    // The command words alone.
    std::vector<std::uint16_t> command_words() const;
    // Packets refused for a wrong marker or seal.
    std::uint32_t bad_packets() const { return bad_packets_; }
    const std::vector<ConsoleWrite>& console() const { return console_; }
    // All console text, colours dropped.
    std::string console_text() const;
    std::uint64_t now_ms() const { return now_ms_; }

    // ---- Device state ----------------------------------------------------------------------
    Mode mode();  // settles a finished reboot first
    bool boot_flag() const { return boot_flag_; }
    bool rebooting() const;
    std::uint32_t reboots() const { return reboots_; }
    const std::vector<std::uint8_t>& flash() const { return flash_; }
    std::uint16_t flash_block_checksum(std::uint32_t block) const;
    std::string identity();  // what the status file shows now
    // The cartridge in the slot; null when the identity names no model.
    const EmulatedCartridge* cartridge() const { return cartridge_ ? &*cartridge_ : nullptr; }
    std::uint32_t block_writes(std::uint32_t block) const { return block_writes_.at(block); }
    std::uint32_t block_erases(std::uint32_t block) const { return block_erases_.at(block); }

    // ---- Platform --------------------------------------------------------------------------
    std::uint32_t present_drives() override;
    bool is_removable(char letter) override;
    FileHandle open_for_reading(const char* path) override;
    bool seek(FileHandle file, std::uint32_t offset) override;
    bool read(FileHandle file, void* buffer, std::uint32_t length, std::uint32_t& count) override;
    FileHandle create_for_writing(const char* path) override;
    bool write(FileHandle file, const void* data, std::uint32_t length,
               std::uint32_t& count) override;
    void close(FileHandle file) override;
    int format(char* buffer, std::size_t capacity, const char* format, std::va_list args) override;
    void write_console(std::string_view text, TextColour colour) override;
    int read_char() override;
    void sleep_ms(std::uint32_t milliseconds) override;

private:
    struct OpenFile {
        char letter;
        std::string name;
        bool writing;
        std::uint32_t position;
        std::vector<std::uint8_t> snapshot;  // contents as of the open, for reads
    };

    void log(std::string line) { calls_.push_back(std::move(line)); }
    void settle_reboot();
    bool device_present();
    std::vector<std::uint8_t> status_file();
    std::optional<std::vector<std::uint8_t>> file_contents(char letter, const std::string& name);
    void receive(const std::uint8_t* data, std::uint32_t length);
    void execute(const std::uint8_t* packet);
    void program(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
    void erase(std::uint32_t address);
    void reply(const std::uint8_t* data, std::uint32_t length);

    Options options_;
    Platform* host_ = nullptr;
    std::map<char, OtherDrive> other_drives_;
    std::map<FileHandle, OpenFile> open_files_;
    FileHandle next_handle_ = 1;
    std::string input_;
    std::size_t input_position_ = 0;

    std::vector<std::string> calls_;
    std::vector<ReceivedCommand> commands_;
    std::uint32_t bad_packets_ = 0;
    std::vector<ConsoleWrite> console_;
    std::uint64_t now_ms_ = 0;

    Mode mode_;
    bool boot_flag_ = false;
    bool update_started_ = false;
    std::optional<std::uint64_t> back_at_ms_;  // set while rebooting
    bool gone_for_good_ = false;
    std::uint32_t reboots_ = 0;
    std::vector<std::uint8_t> flash_;
    std::array<std::uint8_t, 512> reply_{};  // offset 0 of the status file
    std::optional<std::uint32_t> last_checksum_address_;
    std::vector<std::uint32_t> block_writes_;
    std::vector<std::uint32_t> block_erases_;
    std::string current_identity_;
    std::optional<EmulatedCartridge> cartridge_;
};

// The identity as the status file holds it: 16 bytes, zero-padded.
std::array<std::uint8_t, 16> identity_bytes(std::string_view text);

}  // namespace cartflash::emulator
