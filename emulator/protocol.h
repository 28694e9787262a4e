// The command protocol as the emulated device's firmware reads it: the frame of a command
// packet, the command words and the byte offsets of the fields each command carries.
//
// Written from the device's side and on purpose independent of the tool's encoding (src/):
// the tool builds packets with its own code, the emulator takes them apart with this, so that
// a fault in either shows in the tests instead of being shared by both.
//
// A command word is stored little-endian at kWordAt: its low byte names the group (system or
// a cartridge model's), its high byte the operation within that group (0xE4F0 is bytes F0 E4).
// A command's fields start at kFieldsAt, right after the marker and the word; some leave
// byte 3 unused and start at 4.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cartflash::emulator {

// ---- The frame -------------------------------------------------------------------------------
inline constexpr std::uint32_t kPacketSize = 512;
inline constexpr std::uint8_t kMarker = 0x5A;  // byte 0 of every packet
inline constexpr std::uint32_t kWordAt = 1;    // the command word, 16 bits
inline constexpr std::uint32_t kFieldsAt = 3;
inline constexpr std::uint32_t kSealAt = 510;  // CRC-16 of bytes 0..509, high byte first

// The first bytes of an identity, which name the model ("N64_PCB20_FW").
inline constexpr std::size_t kModelKeyLength = 12;

// ---- Groups: the low byte of a command word --------------------------------------------------
inline constexpr std::uint8_t kSystemGroup = 0xF0;
inline constexpr std::uint8_t kGbxGroup = 0x03;
inline constexpr std::uint8_t kN64Group = 0x10;
inline constexpr std::uint8_t kSfcGroup = 0x0F;
inline constexpr std::uint8_t kFcGroup = 0x0E;  // FC2 and NES
inline constexpr std::uint8_t kPceGroup = 0x11;
inline constexpr unsigned kOperationShift = 8;  // the operation is the word's high byte

// ---- System commands -------------------------------------------------------------------------
inline constexpr std::uint16_t kSetupGbxSystem = 0x03F0;
inline constexpr std::uint16_t kReadSerial = 0x04F0;
inline constexpr std::uint16_t kSetBootFlag = 0x07F0;
inline constexpr std::uint16_t kBeginUpdate = 0x0AF0;
inline constexpr std::uint16_t kEraseBlock = 0xE0F0;
inline constexpr std::uint16_t kBlockChecksum = 0xE2F0;
inline constexpr std::uint16_t kWriteBlock = 0xE4F0;
inline constexpr std::uint16_t kReboot = 0xFFF0;

// Their fields.
inline constexpr std::uint32_t kBootFlagAt = 4;      // set-boot-flag: 0 or 1
inline constexpr std::uint32_t kFlashAddressAt = 3;  // erase, checksum, write: 32 bits
inline constexpr std::uint32_t kChunkLengthAt = 7;   // write-block: 16 bits
inline constexpr std::uint32_t kChunkDataAt = 12;    // write-block: the data, up to the seal
inline constexpr std::uint32_t kChunkRoom = kSealAt - kChunkDataAt;  // data bytes a packet holds

// ---- Cartridge commands, by group -------------------------------------------------------------
inline constexpr std::uint16_t kGbxSetup = 0x0103;
inline constexpr std::uint16_t kGbxRead = 0x0603;
inline constexpr std::uint16_t kN64Setup = 0x0110;
inline constexpr std::uint16_t kN64Read = 0x0210;
inline constexpr std::uint16_t kSfcSetup = 0x010F;
inline constexpr std::uint16_t kSfcWriteByte = 0x030F;
inline constexpr std::uint16_t kSfcBankSelect = 0x040F;
inline constexpr std::uint16_t kFcSetup = 0x010E;
inline constexpr std::uint16_t kFcOption = 0x020E;
inline constexpr std::uint16_t kFcWrite = 0x050E;
inline constexpr std::uint16_t kFcInfo = 0x120E;
inline constexpr std::uint16_t kPceSetup = 0x0111;
inline constexpr std::uint16_t kPceWriteByte = 0x0211;

// Their fields.
inline constexpr std::uint32_t kGbxAddressAt = 4;  // read: 24 bits
inline constexpr std::uint32_t kN64AddressAt = 3;  // read: 32 bits
inline constexpr std::uint32_t kSfcBankAt = 3;     // bank select: 0 low half, else high
inline constexpr std::uint32_t kSfcAddressAt = 3;  // write byte: 24 bits
inline constexpr std::uint32_t kSfcDataAt = 7;     // write byte: the byte
inline constexpr std::uint32_t kFcSetupFlagAt = 4;
inline constexpr std::uint32_t kFcAddressAt = 4;   // write: 16 bits
inline constexpr std::uint32_t kFcLengthAt = 8;    // write: 16 bits
inline constexpr std::uint32_t kFcDataAt = 12;     // write: the data, up to the seal
inline constexpr std::uint32_t kFcOptionAt = 12;   // option: the byte
inline constexpr std::uint32_t kPceAddressAt = 3;  // write byte: 24 bits
inline constexpr std::uint32_t kPceDataAt = 6;     // write byte: the byte

}  // namespace cartflash::emulator
