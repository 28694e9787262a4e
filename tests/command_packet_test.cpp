// The seal and packet buffers.
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "device/command_packet.h"

namespace cartflash {
namespace {

TEST(Seal, Crc16XmodemCheckValue) {
    constexpr std::string_view check = "123456789";
    EXPECT_EQ(crc16_xmodem(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()),
              0x31C3);
    EXPECT_EQ(crc16_xmodem(nullptr, 0), 0x0000);
}

TEST(Seal, WholePacketGetsMarkerAndSealHighByteFirst) {
    std::array<std::uint8_t, kPacketSize> packet{};
    set_command_word(packet.data(), 0xE2F0);
    packet[3] = 0x00;
    packet[4] = 0x40;
    packet[5] = 0x00;
    packet[6] = 0x08;
    seal_packet(packet.data());

    EXPECT_EQ(packet[0], 0x5A);
    EXPECT_EQ(packet[1], 0xF0);  // group in the low byte
    EXPECT_EQ(packet[2], 0xE2);  // operation in the high byte
    const std::uint16_t crc = crc16_xmodem(packet.data(), 510);
    EXPECT_EQ(packet[510], crc >> 8);
    EXPECT_EQ(packet[511], crc & 0xFF);
    // Sealing is idempotent: the seal is outside the sealed bytes.
    auto again = packet;
    seal_packet(again.data());
    EXPECT_EQ(again, packet);
}

TEST(Seal, ZeroPacketSealIsFixed) {
    // A packet of zeros with the marker: the seal any emulator or device must agree on.
    std::array<std::uint8_t, kPacketSize> packet{};
    seal_packet(packet.data());
    std::array<std::uint8_t, 510> expected_input{};
    expected_input[0] = 0x5A;
    const std::uint16_t crc = crc16_xmodem(expected_input.data(), expected_input.size());
    EXPECT_EQ((packet[510] << 8) | packet[511], crc);
}

TEST(PacketBuffer, IsZeroFilledAndLaidBackToBack) {
    PacketBuffer buffer(3);
    ASSERT_TRUE(buffer.ok());
    EXPECT_EQ(buffer.size(), 3 * kPacketSize);
    EXPECT_EQ(buffer.packet(2) - buffer.data(), 2 * 512);
    for (std::uint32_t i = 0; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer.data()[i], 0) << i;
    }
}

}  // namespace
}  // namespace cartflash
