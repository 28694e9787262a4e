// The system commands, byte for byte as the device receives them.
#include <array>
#include <functional>
#include <vector>

#include "common/byte_order.h"
#include "device_fixture.h"

namespace cartflash {
namespace {

using ::testing::ElementsAre;

using testing::expected_packet;

class SystemCommandTest : public testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        plug_in();
        DeviceDrive = 'E';
    }
};

// `send` is a callable so that the command runs inside the loop, after that case's own plug_in,
// and not while the table is built. `fields` pairs a byte offset in the packet with its value.
struct OnePacketCommand {
    const char* name;
    std::function<std::uint32_t()> send;
    std::uint16_t word;
    std::vector<testing::PacketField> fields;
};

TEST_F(SystemCommandTest, OnePacketCommandsByteForByte) {
    // 0x100 is non-zero with a zero low byte, so a flag cut down to one byte would send 0 and fail
    // the second case. The erase address 0x0800B400 travels little-endian from offset 3: 00 B4 00
    // 08.
    const std::vector<OnePacketCommand> cases = {
        {"boot flag on", [] { return set_boot_flag(1); }, 0x07F0, {{4, 1}}},
        {"boot flag any non-zero", [] { return set_boot_flag(0x100); }, 0x07F0, {{4, 1}}},
        {"boot flag off", [] { return set_boot_flag(0); }, 0x07F0, {}},
        {"reboot", [] { return reboot_device(); }, 0xFFF0, {}},
        {"begin update", [] { return begin_update(); }, 0x0AF0, {}},
        {"erase block",
         [] { return erase_block(0x0800B400); },
         0xE0F0,
         {{3, 0x00}, {4, 0xB4}, {5, 0x00}, {6, 0x08}}},
    };
    for (const OnePacketCommand& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks below expect exactly one command and one create, write and close, so each
        // case needs a record of its own.
        plug_in();
        EXPECT_EQ(c.send(), kPacketSize);
        // An ASSERT, since the next line indexes the first command and must not run on an empty
        // list.
        ASSERT_EQ(device().commands().size(), 1u);
        EXPECT_EQ(device().commands()[0].packet, expected_packet(c.word, c.fields));
        EXPECT_THAT(device().calls(), ElementsAre("create E:\\CMD.CMD", "write 512", "close"));
    }
}

TEST_F(SystemCommandTest, ReadSerialSendsThenReadsTheReply) {
    std::array<std::uint8_t, 8> serial{};
    EXPECT_TRUE(read_serial(serial.data(), 8));
    EXPECT_THAT(serial, ElementsAre(0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81));
    EXPECT_EQ(device().commands()[0].packet, expected_packet(0x04F0, {}));
    // The command file is closed before the reply file is opened: the order matters as much as the
    // calls. The read covers 2048 bytes although the caller asks for 8.
    EXPECT_THAT(device().calls(),
                ElementsAre("create E:\\CMD.CMD", "write 512", "close", "open E:\\T-DRIVER.DMP",
                            "seek 0", "read 2048", "close"));
}

TEST_F(SystemCommandTest, ReadSerialFailsWithoutReadingWhenTheSendFails) {
    device().faults.send_fails_on = kCmdReadSerial;
    std::array<std::uint8_t, 8> serial{};
    EXPECT_FALSE(read_serial(serial.data(), 8));
    // After a failed send the reply file must not even be opened, since what it holds would not
    // answer this command.
    EXPECT_THAT(device().calls(), ::testing::Not(::testing::Contains("open E:\\T-DRIVER.DMP")));

    // The first fault is cleared so that the second failure, a reply file that can't be opened, is
    // tested by itself.
    device().faults.send_fails_on.reset();
    device().faults.status_unopenable = true;
    EXPECT_FALSE(read_serial(serial.data(), 8));
}

// What a checksum read gives: nothing, zero, or the checksum of flash block 3 (0x08004C00).
enum class Checksum { not_checked, none, zero, of_block_3 };

// One row runs both checksum functions under the same fault. `read` and `whole` are separate
// because the two differ on failure: where read_block_checksum gives nothing, block_checksum still
// gives a number, either zero or the reply left in the file.
struct ChecksumCase {
    const char* name;
    bool bootloader;     // else the application
    bool block_3_first;  // read block 3's checksum first, fault-free
    std::function<void(emulator::Faults&)> fault;
    std::uint32_t address;
    Checksum read;             // read_block_checksum(address)
    Checksum whole;            // block_checksum(address)
    bool packet_checked;       // the first packet, byte for byte
    bool status_read_checked;  // the status file opened after the send
};

TEST_F(SystemCommandTest, BlockChecksumReadsTheLittleEndianReplyAndTellsFailuresApart) {
    // case | bootloader | block 3 first | fault | address | read_block_checksum | block_checksum
    //      | packet checked | status read checked
    const ChecksumCase cases[] = {
        {"the little-endian reply", true, false, [](emulator::Faults&) {}, 0x08004C00,
         Checksum::of_block_3, Checksum::of_block_3, true, false},
        // The reply is read even when the send failed.
        {"send failed, reply read all the same", false, false,
         [](emulator::Faults& f) { f.send_fails_on = kCmdBlockChecksum; }, emulator::kFlashBase,
         Checksum::not_checked, Checksum::not_checked, false, true},
        // The status file still holds block 3's checksum when block 4's command is not sent:
        // no checksum of block 4, but block_checksum gives the reply as it is, for printing.
        {"an unsent command is no checksum of its block", true, true,
         [](emulator::Faults& f) { f.send_fails_on = kCmdBlockChecksum; }, 0x08005000,
         Checksum::none, Checksum::of_block_3, false, false},
        {"a failed read is told apart from zero", false, false,
         [](emulator::Faults& f) { f.status_unopenable = true; }, emulator::kFlashBase,
         Checksum::none, Checksum::zero, false, false},
    };
    for (const ChecksumCase& c : cases) {
        SCOPED_TRACE(c.name);
        emulator::EmulatedPlatform& device = c.bootloader ? plug_in(in_bootloader()) : plug_in();
        // Taken straight from the emulated device before any fault is set, as the reference for
        // the replies.
        const std::uint16_t block_3 = device.flash_block_checksum(3);
        // Keeps "no checksum" and "a checksum of 0" apart as an empty optional and one holding 0,
        // so mixing them up fails the comparison.
        const auto expected = [&](Checksum checksum) -> std::optional<std::uint16_t> {
            return checksum == Checksum::none   ? std::nullopt
                   : checksum == Checksum::zero ? std::optional<std::uint16_t>(0)
                                                : std::optional<std::uint16_t>(block_3);
        };
        if (c.block_3_first) {
            ASSERT_EQ(read_block_checksum(0x08004C00), block_3);
        }
        // Set only after the optional read of block 3, which needs a working send to leave its
        // checksum in the status file.
        c.fault(device.faults);
        const std::optional<std::uint16_t> read = read_block_checksum(c.address);
        if (c.read != Checksum::not_checked) {
            EXPECT_EQ(read, expected(c.read));
        }
        if (c.whole != Checksum::not_checked) {
            EXPECT_EQ(block_checksum(c.address), expected(c.whole));
        }
        // Index 0 is the packet of the first call, whatever block_checksum sent afterwards.
        // Address 0x08004C00 appears as 00 4C 00 08 at offsets 3 to 6.
        if (c.packet_checked) {
            EXPECT_EQ(device.commands()[0].packet,
                      expected_packet(0xE2F0, {{3, 0x00}, {4, 0x4C}, {5, 0x00}, {6, 0x08}}));
        }
        if (c.status_read_checked) {
            EXPECT_THAT(device.calls(), ::testing::Contains("open E:\\T-DRIVER.DMP"));
        }
    }
}

TEST_F(SystemCommandTest, WriteBlockSendsFourChunksInOneWrite) {
    std::array<std::uint8_t, 1024> data{};
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The values run 1, 4, 7 and so on modulo 256. As 3 is odd, the 256 bytes of a chunk all
        // differ, so data shifted within its packet shows up.
        data[i] = static_cast<std::uint8_t>(i * 3 + 1);
    }
    // The return value counts packet bytes, not data bytes: 1024 bytes make four chunks of 256,
    // each in a 512-byte packet, 2048 in all.
    EXPECT_EQ(write_block(0x08004400, data.data(), 1024), 2048u);
    EXPECT_THAT(device().calls(), ElementsAre("create E:\\CMD.CMD", "write 2048", "close"));
    ASSERT_EQ(device().commands().size(), 4u);
    for (std::uint32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        // Each chunk carries its own target address. For k = 3 it is 0x08004700, sent as 00 47 00
        // 08.
        const std::uint32_t address = 0x08004400 + 256 * k;
        std::vector<testing::PacketField> fields = {
            {3, static_cast<std::uint8_t>(address)},
            {4, static_cast<std::uint8_t>(address >> 8)},
            {5, static_cast<std::uint8_t>(address >> 16)},
            {6, static_cast<std::uint8_t>(address >> 24)},
            {7, 0x00},
            {8, 0x01},  // 256, little-endian in bytes 7-8
        };
        // Data starts at offset 12, so a full chunk fills offsets 12 to 267 of the packet.
        for (std::uint32_t i = 0; i < 256; ++i) {
            fields.emplace_back(12 + i, data[256 * k + i]);
        }
        EXPECT_EQ(device().commands()[k].packet, expected_packet(0xE4F0, fields));
    }
}

// 300 bytes split into 256 and 44. The short chunk still takes a whole packet, hence 1024 bytes
// sent, and its address is 0x100 past the start.
TEST_F(SystemCommandTest, WriteBlockCutsTheLastChunkShort) {
    std::array<std::uint8_t, 300> data{};
    data.fill(0x77);
    EXPECT_EQ(write_block(0x08004000, data.data(), 300), 1024u);
    ASSERT_EQ(device().commands().size(), 2u);
    const auto& last = device().commands()[1].packet;
    EXPECT_EQ(get_le32(last.data() + 3), 0x08004100u);
    EXPECT_EQ(get_le16(last.data() + 7), 44u);
    // The 44 data bytes end at offset 55. Offset 56 must be zero, which shows that nothing past
    // the caller's data was copied.
    EXPECT_EQ(last[12 + 43], 0x77);
    EXPECT_EQ(last[12 + 44], 0x00);
}

}  // namespace
}  // namespace cartflash
