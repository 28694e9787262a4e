// The device link: finding the device's drive, the device's identity, unbuffered reads of the
// status and dump files, sending sealed command packets, and the system commands that the
// bootloader and the update procedure use.
//
// The device is a removable drive with three files:
//   "%c:\CMD.CMD"       written by the host, created anew for every send: command packets
//   "%c:\T-DRIVER.DMP"  read by the host: identity (offset 0x8000), replies (offset 0)
//   "%c:\DUMP.ROM"      read by the host: cartridge data
//
// Results: a byte count or a flag, where 0 or false means failure. Nothing here retries or
// prints; callers decide which results to look at.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "device/command_packet.h"
#include "platform/device_lock.h"
#include "platform/platform.h"

namespace cartflash {

// ---- Process-wide device record ------------------------------------------------------------

inline constexpr std::uint32_t kIdentityLength = 16;

// The drive letter of the device ('D' to 'Z' as the scan forms it). Every probe stores the
// letter it examines before testing it; zero until the first probe.
extern char DeviceDrive;

// The device's 16-byte identity, read from the status file, always followed by a zero byte so
// that it prints as a string ("N64_PCB20_FW312", "BOOT_N64P2...").
extern std::array<char, kIdentityLength + 1> DeviceIdentity;

// Puts the device record back to its start values (no drive, no identity).
void reset_device_records();

// ---- Device files --------------------------------------------------------------------------

inline constexpr const char* kCommandFileName = "CMD.CMD";
inline constexpr const char* kStatusFileName = "T-DRIVER.DMP";
inline constexpr const char* kDumpFileName = "DUMP.ROM";

inline constexpr std::uint32_t kIdentityOffset = 0x8000;  // in the status file
inline constexpr std::uint32_t kReplyOffset = 0;          // in the status file

// Reads are positioned on 1024-byte boundaries; reads shorter than that go through a staging
// buffer of two such units.
inline constexpr std::uint32_t kReadAlignment = 1024;
inline constexpr std::uint32_t kStagingLength = 2 * kReadAlignment;

// "X:\NAME" for drive `letter`.
std::string device_path(char letter, const char* file_name);

// Unbuffered read of `length` bytes of the file at `path`, at `offset` (below 2 GiB).
// The read starts at `offset` rounded down to a multiple of 1024. At least 1024 bytes are read
// straight into `buffer` and the result is the count read; fewer are taken from a 2048-byte
// read at the rounded offset, starting at `offset` mod 1024, and the result is `length` (bytes
// past the end of the file read as zero).
// Failure: 0 (null buffer, file can't be opened, read failed).
std::uint32_t read_channel(const char* path, void* buffer, std::uint32_t length,
                           std::uint32_t offset);

// read_channel on the status file or the dump file of DeviceDrive.
std::uint32_t read_status(std::uint32_t offset, void* buffer, std::uint32_t length);
std::uint32_t read_dump(std::uint32_t offset, void* buffer, std::uint32_t length);

// Seals each of the ceil(n / 512) packets in `buffer` (which must hold that many whole
// packets) and writes the first `n` bytes to the command file of DeviceDrive in one write.
// The bytes have reached the device when this returns a count: the write and the close that
// flushes them to the device must both succeed.
// Result: bytes written; 0 when the file can't be created, the write fails or the close can't
// flush it to the device, and for n = 0 (which leaves the command file empty).
std::uint32_t send_packets(std::uint8_t* buffer, std::uint32_t n);

// send_packets for a single packet.
std::uint32_t send_packet(CommandPacket& packet);

// Lays `length` data bytes out as one packet per started chunk of `chunk_length` bytes in a
// zero-filled buffer, lets `fill(packet, offset, chunk)` write each packet (`offset` of the
// chunk in the data, `chunk` its length), and sends all packets in one send.
// Result: the send's count; 0 with nothing sent when no buffer could be had.
template <typename Fill>
std::uint32_t send_chunked(std::uint32_t length, std::uint32_t chunk_length, Fill&& fill) {
    const std::uint32_t chunks = (length + chunk_length - 1) / chunk_length;
    PacketBuffer buffer(chunks);
    if (!buffer.ok()) {
        return 0;
    }
    for (std::uint32_t k = 0; k < chunks; ++k) {
        const std::uint32_t offset = k * chunk_length;
        fill(buffer.packet(k), offset, std::min(chunk_length, length - offset));
    }
    return send_packets(buffer.data(), buffer.size());
}

// ---- Discovery -----------------------------------------------------------------------------

// Examines drive `letter` alone: stores it in DeviceDrive, skips it unless it is removable,
// reads 16 identity bytes into DeviceIdentity. True when the read succeeded and, if `filter`
// (three bytes) is given, the identity begins with it.
bool probe_drive(char letter, const char* filter);

// With a non-zero `letter`, probe_drive(letter, filter). Otherwise scans the present drives D
// to Z (never A, B or C) and stops at the first drive that probes true.
bool find_device(char letter, const char* filter);

// ---- System commands (group 0xF0) ----------------------------------------------------------

inline constexpr std::uint16_t kCmdSetupGbxSystem = 0x03F0;  // first packet of the GBX setup
inline constexpr std::uint16_t kCmdReadSerial = 0x04F0;
inline constexpr std::uint16_t kCmdSetBootFlag = 0x07F0;
inline constexpr std::uint16_t kCmdBeginUpdate = 0x0AF0;
inline constexpr std::uint16_t kCmdEraseBlock = 0xE0F0;
inline constexpr std::uint16_t kCmdBlockChecksum = 0xE2F0;
inline constexpr std::uint16_t kCmdWriteBlock = 0xE4F0;
inline constexpr std::uint16_t kCmdReboot = 0xFFF0;

// Parameter fields of the system commands (byte offsets in the packet).
inline constexpr std::uint32_t kBootFlagField = 4;          // 1 byte
inline constexpr std::uint32_t kBlockAddressField = 3;      // 32 bits
inline constexpr std::uint32_t kBlockChunkLengthField = 7;  // 16 bits
inline constexpr std::uint32_t kBlockChunkDataField = 12;
inline constexpr std::uint32_t kBlockChunkLength = 256;

// 0x07F0 set boot flag. Field: byte 4 = 1 if `flag` is non-zero, else 0. No reply.
// Result: the send's count.
std::uint32_t set_boot_flag(std::uint32_t flag);

// 0xFFF0 reboot. No fields, no reply; the drive goes away while the device restarts.
// Result: the send's count.
std::uint32_t reboot_device();

// 0x0AF0 begin update. No fields, no reply. Result: the send's count.
std::uint32_t begin_update();

// 0x04F0 read serial. No fields. Reply: the serial at offset 0 of the status file, read into
// `buffer` (`length` bytes) only when the send succeeded. Result: true when both succeeded.
bool read_serial(std::uint8_t* buffer, std::uint32_t length);

// 0xE0F0 erase block. Field: bytes 3-6 = flash address. No reply. Result: the send's count.
std::uint32_t erase_block(std::uint32_t address);

// 0xE2F0 block checksum. Field: bytes 3-6 = flash address. Reply: the device's 16-bit
// checksum of the block, little-endian at offset 0 of the status file, read whatever the send
// returned. Result: the checksum, or nothing when the reply could not be read or the command
// was not sent (the status file then holds an earlier command's reply, not this block's).
std::optional<std::uint16_t> read_block_checksum(std::uint32_t address);

// The same command and read for callers that take any reply as it is and a failed read as 0.
std::uint16_t block_checksum(std::uint32_t address);

// 0xE4F0 write block, one packet per 256-byte chunk of `source`, all in one send. Fields per
// packet: bytes 3-6 = chunk address (`address` + 256k), bytes 7-8 = chunk length, bytes 12 on
// = chunk data. No reply. Result: the send's count; 0 when no packet buffer could be had.
std::uint32_t write_block(std::uint32_t address, const std::uint8_t* source, std::uint32_t length);

}  // namespace cartflash
