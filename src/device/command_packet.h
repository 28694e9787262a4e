// The 512-byte command packet: its layout, the CRC-16 seal, and zero-filled buffers of packets
// laid back to back. Free of platform headers, so packets can be built and checked alone.
//
//   bytes     field
//   0         marker 'Z', written when the packet is sealed
//   1-2       command word, little-endian: group in the low byte, operation in the high byte
//   3-509     parameters of the command; every byte not named is zero
//   510-511   seal: CRC-16/XMODEM of bytes 0-509, high byte first
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace cartflash {

inline constexpr std::uint32_t kPacketSize = 512;
inline constexpr std::uint8_t kPacketMarker = 0x5A;  // 'Z'
inline constexpr std::uint32_t kMarkerOffset = 0;
inline constexpr std::uint32_t kCommandWordOffset = 1;
inline constexpr std::uint32_t kSealOffset = 510;
inline constexpr std::uint32_t kSealedLength = kSealOffset;  // bytes 0-509 are sealed

// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection, no final XOR), most
// significant bit first, one table step per byte.
std::uint16_t crc16_xmodem(const std::uint8_t* data, std::size_t length);

// Writes the marker and the seal of the packet at `packet` (512 bytes).
void seal_packet(std::uint8_t* packet);

// Stores `word` as the command word of the packet at `packet`.
void set_command_word(std::uint8_t* packet, std::uint16_t word);

// One command packet.
using CommandPacket = std::array<std::uint8_t, kPacketSize>;

// A zeroed packet carrying `word`, ready for its fields.
CommandPacket command_packet(std::uint16_t word);

// Room for `count` packets laid back to back, zero-filled. Allocation does not throw: a buffer
// that could not be had reports !ok() and holds nothing.
class PacketBuffer {
public:
    explicit PacketBuffer(std::uint32_t count);

    bool ok() const { return bytes_ != nullptr; }
    std::uint32_t count() const { return count_; }
    std::uint32_t size() const { return count_ * kPacketSize; }
    std::uint8_t* data() { return bytes_.get(); }
    std::uint8_t* packet(std::uint32_t k) { return bytes_.get() + k * kPacketSize; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::uint32_t count_;
};

}  // namespace cartflash
