// The emulated N64 cartridge reader/writer itself: its application and bootloader firmware,
// flash, boot flag, serial, the reply it keeps for the status file and the cartridge in its
// slot. Commands go in as the bytes of a closed command file; the status and dump files come
// out as their contents. Time is passed in, so the model runs on a virtual clock in tests and
// on the real clock behind a mounted volume.
//
// Two front ends share it: the in-process host of the tests (emulated_platform.h) and the FUSE
// volume (cartemu). It knows nothing of either: no platform, no filesystem.
//
// What survives a power cut: flash, boot flag, serial and the application's identity (all in
// the device's flash). Everything else lives in RAM and is lost: the reply, a pending reboot,
// the update session.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/emulated_cartridge.h"
#include "emulator/protocol.h"

namespace cartflash::emulator {

inline constexpr std::uint32_t kFlashBase = 0x08004000;
inline constexpr std::uint32_t kFlashBlockSize = 1024;
inline constexpr std::uint32_t kFlashBlockCount = 30;
inline constexpr std::uint32_t kFlashSize = kFlashBlockSize * kFlashBlockCount;
inline constexpr std::uint8_t kErased = 0xFF;
inline constexpr std::uint32_t kSerialSize = 8;
inline constexpr std::uint32_t kIdentitySize = 16;

inline constexpr std::uint32_t kStatusIdentityOffset = 0x8000;
inline constexpr std::uint32_t kStatusFileSize = 0x8800;  // identity page plus a spare unit
inline constexpr std::uint32_t kDumpFileSize = 0x10000;

// CRC-16/XMODEM, computed bit by bit: the device's checksum of a flash block and of a packet's
// seal. Written apart from the host's table-driven seal so that a fault in one shows against
// the other.
std::uint16_t device_crc16(const std::uint8_t* data, std::size_t length);

// The identity as the status file holds it: 16 bytes, zero-padded.
std::array<std::uint8_t, kIdentitySize> identity_bytes(std::string_view text);

// An old application: neither erased nor any payload that is flashed onto it.
std::vector<std::uint8_t> old_application();

// What the device runs.
enum class Mode { application, bootloader };

// What the device is: fixed for its life.
struct DeviceConfig {
    // Application identity before an update; its first 12 bytes and `new_version` make the
    // identity once the bootloader has written the application.
    std::string application_identity = "N64_PCB20_FW312";
    std::string bootloader_identity = "BOOT_N64P2_V100";
    std::uint32_t new_version = 313;
    std::uint32_t reboot_ms = 1500;  // the drive is gone this long after a reboot command
    // The cartridge in the slot, of the model the application identity names (none for an
    // identity of no model). It answers its commands while the application runs.
    CartridgeOptions cartridge;
};

// What survives without power.
struct PersistentState {
    std::vector<std::uint8_t> flash = old_application();  // kFlashSize bytes
    bool boot_flag = false;
    std::array<std::uint8_t, kSerialSize> serial{0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81};
    std::string application_identity = "N64_PCB20_FW312";  // what the application reports
    bool operator==(const PersistentState&) const = default;
};

// The persistent state as a file: "CARTEMU1", then the serial (8 bytes), the boot flag (1),
// the application identity (16, zero-padded) and the flash (30,720).
std::vector<std::uint8_t> encode_state(const PersistentState& state);
// Failure: nullopt for a file of another size or magic.
std::optional<PersistentState> decode_state(std::span<const std::uint8_t> bytes);

// Faults of the device itself (the host's own faults are the front end's).
struct DeviceFaults {
    std::optional<std::uint32_t> block_never_verifies;  // writes to this block program wrong
    bool stays_away_after_reboot = false;               // the device never comes back
    // Power is lost as good packet number N (counted from 1 since power-on) arrives: it does
    // not run, nor does anything after it.
    std::optional<std::uint32_t> power_lost_before;
    // With power_lost_before on a block-write packet: the packet runs, but only this many of
    // its data bytes reach flash before the power goes.
    std::optional<std::uint32_t> torn_bytes;
    // Power is lost right after good packet number N has run, before anything else happens.
    std::optional<std::uint32_t> power_lost_after;
};

// One packet of a closed command file, as the device saw it.
struct PacketEvent {
    std::array<std::uint8_t, kPacketSize> packet{};  // zero past `length`
    std::uint32_t length = 0;  // bytes of it that arrived (less than 512: torn)
    bool sealed = false;       // marker and seal good
    bool executed = false;     // it ran (a good packet arriving without power does not)
};

// One command packet that reached the device with a good marker and seal, and ran.
struct ReceivedCommand {
    std::uint16_t word;
    std::array<std::uint8_t, kPacketSize> packet;
};

class DeviceModel {
public:
    // A device powered on at time 0 in `mode`, or as the bootloader decides from `state`
    // when no mode is given.
    DeviceModel(DeviceConfig config, PersistentState state, std::optional<Mode> mode = {});

    DeviceFaults faults;

    // ---- The host's side -------------------------------------------------------------------
    // Whether the drive shows its files at `now_ms` (not while rebooting or without power).
    bool present(std::uint64_t now_ms);
    // The status file: the reply at offset 0, the identity at 0x8000. Meaningful when present.
    std::vector<std::uint8_t> status_file(std::uint64_t now_ms);
    // The dump file: what the cartridge shows, or kDumpFileSize zeros without a cartridge.
    std::uint64_t dump_size() const;
    // One read of the dump file (the cartridge counts it, see EmulatedCartridge::read_dump).
    // Result: the bytes read, fewer at the file's end.
    std::uint32_t read_dump(std::uint64_t offset, std::span<std::uint8_t> buffer);
    // The command file was closed holding `data`: every packet in it is checked and run in
    // order. Result: what became of each packet.
    std::vector<PacketEvent> receive(std::span<const std::uint8_t> data, std::uint64_t now_ms);

    // ---- Power -----------------------------------------------------------------------------
    void power_off();  // everything in RAM is lost
    void power_on();   // back at once, booting as boot flag and flash decide
    bool powered() const { return powered_; }

    // ---- What the device holds -------------------------------------------------------------
    Mode mode(std::uint64_t now_ms);  // settles a finished reboot first
    bool rebooting(std::uint64_t now_ms);
    std::string identity(std::uint64_t now_ms);  // what the status file shows
    bool boot_flag() const { return state_.boot_flag; }
    const std::vector<std::uint8_t>& flash() const { return state_.flash; }
    const PersistentState& persistent_state() const { return state_; }
    std::uint16_t flash_block_checksum(std::uint32_t block) const;
    const EmulatedCartridge* cartridge() const { return cartridge_ ? &*cartridge_ : nullptr; }
    const DeviceConfig& config() const { return config_; }
    // The flash address of the last checksum command, while it is the latest command.
    std::optional<std::uint32_t> last_checksum_address() const { return last_checksum_address_; }
    // The good packets the power faults have counted so far: since power-on or since the last
    // reboot finished, whichever is later (a reboot starts the count again). A fault meant for
    // the j-th packet of the next command file is this plus j.
    std::uint32_t fault_packet_count(std::uint64_t now_ms) {
        settle_reboot(now_ms);
        return packets_since_power_on_;
    }

    // ---- What happened ---------------------------------------------------------------------
    const std::vector<ReceivedCommand>& commands() const { return commands_; }
    std::uint32_t bad_packets() const { return bad_packets_; }
    std::uint32_t reboots() const { return reboots_; }
    std::uint32_t block_writes(std::uint32_t block) const { return block_writes_.at(block); }
    std::uint32_t block_erases(std::uint32_t block) const { return block_erases_.at(block); }

private:
    void settle_reboot(std::uint64_t now_ms);
    void boot();
    void execute(const std::uint8_t* packet, std::uint64_t now_ms,
                 std::optional<std::uint32_t> data_limit);
    void program(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
    void erase(std::uint32_t address);
    void reply(const std::uint8_t* data, std::uint32_t length);

    DeviceConfig config_;
    PersistentState state_;
    std::optional<EmulatedCartridge> cartridge_;

    // RAM.
    bool powered_ = true;
    Mode mode_ = Mode::bootloader;
    bool update_started_ = false;
    std::optional<std::uint64_t> back_at_ms_;  // set while rebooting
    bool gone_for_good_ = false;
    std::array<std::uint8_t, kPacketSize> reply_{};  // offset 0 of the status file
    std::optional<std::uint32_t> last_checksum_address_;
    std::uint32_t packets_since_power_on_ = 0;

    // Records.
    std::vector<ReceivedCommand> commands_;
    std::uint32_t bad_packets_ = 0;
    std::uint32_t reboots_ = 0;
    std::vector<std::uint32_t> block_writes_;
    std::vector<std::uint32_t> block_erases_;
};

}  // namespace cartflash::emulator
