// The emulated device itself: the behaviour the update tests lean on, checked on its own so
// that a fault in the stand-in does not pass for a fault (or a success) of the tool.
#include <array>
#include <vector>

#include "device_fixture.h"

namespace cartflash {
namespace {

using emulator::Mode;
using emulator::Options;

class EmulatorTest : public testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        DeviceDrive = 'E';
    }
};

TEST_F(EmulatorTest, ChecksumIsCrc16XmodemComputedApartFromTheSeal) {
    const std::array<std::uint8_t, 9> check{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(emulator::device_crc16(check.data(), check.size()), 0x31C3);
}

TEST_F(EmulatorTest, PacketsWithAWrongMarkerOrSealAreCountedAndIgnored) {
    auto& device = plug_in();
    std::array<std::uint8_t, kPacketSize> packet{};
    set_command_word(packet.data(), kCmdSetBootFlag);
    packet[4] = 1;
    seal_packet(packet.data());

    auto bad_seal = packet;
    bad_seal[511] ^= 0x01;
    auto bad_marker = packet;
    bad_marker[0] = 'Y';
    for (const auto& bad : {bad_seal, bad_marker}) {
        const FileHandle file = device.create_for_writing("E:\\CMD.CMD");
        std::uint32_t count = 0;
        device.write(file, bad.data(), kPacketSize, count);
        device.close(file);
    }
    EXPECT_EQ(device.bad_packets(), 2u);
    EXPECT_TRUE(device.commands().empty());
    EXPECT_FALSE(device.boot_flag());
}

TEST_F(EmulatorTest, FlashIsNorAWriteWithoutEraseOnlyClearsBits) {
    std::vector<std::uint8_t> flash(emulator::kFlashSize, 0xFF);
    flash[0] = 0x0F;  // block 0 not erased: a valid application
    auto& device = plug_in(in_bootloader(flash));
    ASSERT_NE(begin_update(), 0u);

    // The host masks with the serial; serial[0] unmasks the byte at an address = 0 mod 8.
    std::array<std::uint8_t, 1> data{static_cast<std::uint8_t>(0xF0 ^ 0x1A)};
    write_block(emulator::kFlashBase, data.data(), 1);
    EXPECT_EQ(device.flash()[0], 0x00);  // 0x0F & 0xF0

    erase_block(emulator::kFlashBase);
    write_block(emulator::kFlashBase, data.data(), 1);
    EXPECT_EQ(device.flash()[0], 0xF0);
}

TEST_F(EmulatorTest, RebootTakesTheDriveAwayForItsTime) {
    Options options;
    options.reboot_ms = 1000;
    auto& device = plug_in(options);
    set_boot_flag(1);
    reboot_device();
    std::array<std::uint8_t, 16> identity{};
    EXPECT_EQ(read_status(kIdentityOffset, identity.data(), 16), 0u);
    EXPECT_EQ(device.present_drives(), 0u);
    device.sleep_ms(999);
    EXPECT_TRUE(device.rebooting());
    device.sleep_ms(1);
    EXPECT_EQ(device.mode(), Mode::bootloader);
    EXPECT_EQ(read_status(kIdentityOffset, identity.data(), 16), 16u);
    EXPECT_EQ(device.identity(), "BOOT_N64P2_V100");
}

TEST_F(EmulatorTest, ComesBackAsBootloaderWhenBlockZeroIsErasedElseAsApplication) {
    auto& device = plug_in(in_bootloader());
    begin_update();
    set_boot_flag(0);
    reboot_device();
    device.sleep_ms(2000);
    EXPECT_EQ(device.mode(), Mode::application);

    auto& erased = plug_in(in_bootloader());
    begin_update();
    erase_block(emulator::kFlashBase);
    reboot_device();
    erased.sleep_ms(2000);
    EXPECT_EQ(erased.mode(), Mode::bootloader);
}

TEST_F(EmulatorTest, FlashCommandsNeedTheBootloaderWithAnUpdateBegun) {
    auto& device = plug_in();  // application mode
    const std::vector<std::uint8_t> before = device.flash();
    begin_update();
    erase_block(emulator::kFlashBase);
    EXPECT_EQ(device.flash(), before);

    auto& boot = plug_in(in_bootloader());
    erase_block(emulator::kFlashBase);  // no 0x0AF0 yet
    EXPECT_EQ(boot.block_erases(0), 0u);
}

TEST_F(EmulatorTest, SleepsAdvanceTheVirtualClockOnly) {
    auto& device = plug_in();
    device.sleep_ms(5000);
    device.sleep_ms(300);
    EXPECT_EQ(device.now_ms(), 5300u);
}

}  // namespace
}  // namespace cartflash
