// Sealing of command packets.
#include "device/command_packet.h"

#include <array>
#include <new>

#include "common/byte_order.h"

namespace cartflash {

namespace {

constexpr std::uint16_t kCrcPolynomial = 0x1021;

constexpr std::array<std::uint16_t, 256> make_crc_table() {
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t i = 0; i < table.size(); ++i) {
        std::uint32_t crc = i << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? (crc << 1) ^ kCrcPolynomial : crc << 1;
        }
        table[i] = static_cast<std::uint16_t>(crc);
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = make_crc_table();

}  // namespace

std::uint16_t crc16_xmodem(const std::uint8_t* data, std::size_t length) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ data[i]) & 0xFF]);
    }
    return crc;
}

void seal_packet(std::uint8_t* packet) {
    packet[kMarkerOffset] = kPacketMarker;
    const std::uint16_t seal = crc16_xmodem(packet, kSealedLength);
    packet[kSealOffset] = static_cast<std::uint8_t>(seal >> 8);
    packet[kSealOffset + 1] = static_cast<std::uint8_t>(seal);
}

void set_command_word(std::uint8_t* packet, std::uint16_t word) {
    put_le16(packet + kCommandWordOffset, word);
}

CommandPacket command_packet(std::uint16_t word) {
    CommandPacket packet{};
    set_command_word(packet.data(), word);
    return packet;
}

PacketBuffer::PacketBuffer(std::uint32_t count)
    : bytes_(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(count) * kPacketSize]()),
      count_(bytes_ != nullptr ? count : 0) {}

}  // namespace cartflash
