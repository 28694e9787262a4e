// The emulated device itself: the behaviour the update tests lean on, checked on its own so
// that a fault in the stand-in does not pass for a fault (or a success) of the tool.
#include <algorithm>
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

// As on a drive, the device takes a command file when it is closed: a reply read between the
// write and the close still finds what was there before.
TEST_F(EmulatorTest, ACommandRunsWhenItsFileIsClosedNotWhenItIsWritten) {
    auto& device = plug_in(in_bootloader());
    std::array<std::uint8_t, kPacketSize> packet{};
    set_command_word(packet.data(), kCmdReadSerial);
    seal_packet(packet.data());

    const FileHandle file = device.create_for_writing("E:\\CMD.CMD");
    std::uint32_t count = 0;
    ASSERT_TRUE(device.write(file, packet.data(), kPacketSize, count));
    std::array<std::uint8_t, emulator::kSerialSize> reply{};
    ASSERT_NE(read_status(kReplyOffset, reply.data(), reply.size()), 0u);
    EXPECT_TRUE(device.commands().empty());
    EXPECT_EQ(reply, (std::array<std::uint8_t, emulator::kSerialSize>{}));

    EXPECT_TRUE(device.close(file));
    ASSERT_EQ(device.command_words(), std::vector<std::uint16_t>{kCmdReadSerial});
    ASSERT_NE(read_status(kReplyOffset, reply.data(), reply.size()), 0u);
    EXPECT_EQ(reply, Options{}.state.serial);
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
    options.device.reboot_ms = 1000;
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

TEST_F(EmulatorTest, APowerCutLosesWhatIsInRamAndKeepsWhatIsInFlash) {
    auto& device = plug_in(in_bootloader());
    begin_update();
    set_boot_flag(1);
    erase_block(emulator::kFlashBase);
    read_block_checksum(emulator::kFlashBase);  // a reply waiting at offset 0
    reboot_device();                            // and a reboot pending

    device.power_off();
    EXPECT_EQ(device.present_drives(), 0u);
    device.power_on();

    EXPECT_EQ(device.mode(), Mode::bootloader);  // block 0 erased, boot flag set
    EXPECT_TRUE(device.boot_flag());
    EXPECT_FALSE(device.rebooting());
    std::array<std::uint8_t, 2> reply{0xAA, 0xAA};
    EXPECT_EQ(read_status(0, reply.data(), 2), 2u);
    EXPECT_EQ(reply, (std::array<std::uint8_t, 2>{0, 0}));
    // The update session went with the power: flash commands are refused until it begins anew.
    const std::vector<std::uint8_t> flash = device.flash();
    erase_block(emulator::kFlashBase + emulator::kFlashBlockSize);
    EXPECT_EQ(device.flash(), flash);
}

TEST_F(EmulatorTest, PowerCutsFallBeforeOrAfterAGivenPacket) {
    struct Case {
        const char* name;
        void (*arm)(emulator::DeviceFaults&);
        bool boot_flag_after;  // whether the second packet (set boot flag 1) ran
    };
    const Case cases[] = {
        {"before packet 2", [](emulator::DeviceFaults& f) { f.power_lost_before = 2; }, false},
        {"after packet 2", [](emulator::DeviceFaults& f) { f.power_lost_after = 2; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& device = plug_in(in_bootloader());
        c.arm(device.device_faults());
        begin_update();
        set_boot_flag(1);
        EXPECT_EQ(device.boot_flag(), c.boot_flag_after);
        EXPECT_EQ(device.present_drives(), 0u);
        EXPECT_EQ(set_boot_flag(1), 0u);  // nothing reaches a device without power
    }
}

TEST_F(EmulatorTest, ATornBlockWriteProgramsOnlyPartOfItsPacket) {
    auto& device = plug_in(in_bootloader());
    begin_update();                                // packet 1
    erase_block(emulator::kFlashBase);             // packet 2
    device.device_faults().power_lost_before = 4;  // the second chunk of the write
    device.device_faults().torn_bytes = 10;
    const std::vector<std::uint8_t> zeros(emulator::kFlashBlockSize, 0);
    std::vector<std::uint8_t> masked(zeros.size());
    for (std::size_t i = 0; i < masked.size(); ++i) {
        masked[i] = Options{}.state.serial[i % emulator::kSerialSize];  // programs to 0x00
    }
    write_block(emulator::kFlashBase, masked.data(), emulator::kFlashBlockSize);

    const auto& flash = device.flash();
    const auto zero_count = std::count(flash.begin(), flash.begin() + 1024, 0);
    EXPECT_EQ(zero_count, 256 + 10);  // chunk 0 whole, chunk 1 torn after 10 bytes
    EXPECT_EQ(flash[256 + 10], emulator::kErased);
    EXPECT_FALSE(device.model().powered());
}

TEST(DeviceStateTest, TheStateFileKeepsFlashBootFlagSerialAndIdentity) {
    emulator::PersistentState state;
    state.flash.assign(emulator::kFlashSize, 0x5C);
    state.flash[7] = 1;
    state.boot_flag = true;
    state.serial = {1, 2, 3, 4, 5, 6, 7, 8};
    state.application_identity = "N64_PCB20_FW313";

    const std::vector<std::uint8_t> file = emulator::encode_state(state);
    EXPECT_EQ(emulator::decode_state(file), state);

    std::vector<std::uint8_t> short_file(file.begin(), file.end() - 1);
    EXPECT_FALSE(emulator::decode_state(short_file).has_value());
    std::vector<std::uint8_t> foreign = file;
    foreign[0] = 'X';
    EXPECT_FALSE(emulator::decode_state(foreign).has_value());
}

}  // namespace
}  // namespace cartflash
