// The drive channel: unbuffered reads, packet sends and the drive scan, against the emulated
// host and device.
#include <array>
#include <numeric>
#include <string>
#include <vector>

#include "device_fixture.h"

namespace cartflash {
namespace {

using emulator::OtherDrive;
using ::testing::ElementsAre;

// A file whose byte at offset i is (i / 1024 + i) mod 251: distinct per unit and position.
std::vector<std::uint8_t> patterned(std::uint32_t size) {
    // Adding the unit number shifts the pattern from one 1024-byte unit to the next: offset 0
    // holds 0, offset 1024 holds (1 + 1024) mod 251 = 21. A read that starts a unit off therefore
    // shows up as different bytes.
    std::vector<std::uint8_t> bytes(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i / 1024 + i) % 251);
    }
    return bytes;
}

std::vector<std::string> calls_since(const emulator::EmulatedPlatform& device, std::size_t from) {
    // `from` is a mark taken earlier as calls().size(), so it must not exceed the present length.
    // If nothing was called since the mark, the list comes out empty.
    return {device.calls().begin() + static_cast<std::ptrdiff_t>(from), device.calls().end()};
}

// Reads a file on fixed drive F beside the emulated device. read_channel takes a full path, so the
// drive letter found by a scan plays no part unless a test sets DeviceDrive itself.
class ReadChannelTest : public testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        plug_in().add_drive('F', OtherDrive{false, {{"DATA.BIN", file_}}});
    }
    // Initialised with the fixture object, before SetUp runs, so SetUp can already copy it onto
    // drive F.
    const std::vector<std::uint8_t> file_ = patterned(0x20000);
};

struct SmallRead {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t seek;  // where the 2048-byte staging read starts
};

TEST_F(ReadChannelTest, SmallReadsStageTwoUnitsFromTheAlignedOffset) {
    // Two units are enough for a read below 1024 bytes: at worst it starts at byte 1023 of a unit
    // and takes 1023 bytes, ending at 2046 of the 2048 staged. The fourth case starts at 0x0BFE -
    // 0x0800 = 1022 and ends at 2022, so one staged unit would cut it short.
    const SmallRead cases[] = {
        {0x8000, 16, 0x8000},    // the identity read
        {0x8010, 4, 0x8000},     // inside a unit
        {0x83FF, 1, 0x8000},     // last byte of a unit
        {0x0BFE, 1000, 0x0800},  // runs into the second staged unit
        {0, 1, 0},
    };
    for (const SmallRead& c : cases) {
        SCOPED_TRACE(c.offset);
        const std::size_t mark = device().calls().size();
        // The filler makes a byte that the read left alone differ from the expected zero or
        // pattern byte.
        std::vector<std::uint8_t> buffer(c.length, 0xEE);
        EXPECT_EQ(read_channel("F:\\DATA.BIN", buffer.data(), c.length, c.offset), c.length);
        EXPECT_THAT(calls_since(device(), mark),
                    ElementsAre("open F:\\DATA.BIN", "seek " + std::to_string(c.seek), "read 2048",
                                "close"));
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), file_.begin() + c.offset));
    }
}

TEST_F(ReadChannelTest, ReadsOfAUnitOrMoreGoStraightIntoTheBufferFromTheAlignedOffset) {
    std::vector<std::uint8_t> buffer(3000);
    const std::size_t mark = device().calls().size();
    // 0x8123 is rounded down to 0x8000 and nothing is staged, so buffer[0] is the file's byte
    // 0x8000 and not the byte asked for. A caller that reads 1024 bytes or more has to pass an
    // aligned offset to get the bytes it means.
    EXPECT_EQ(read_channel("F:\\DATA.BIN", buffer.data(), 3000, 0x8123), 3000u);
    EXPECT_THAT(calls_since(device(), mark),
                ElementsAre("open F:\\DATA.BIN", "seek 32768", "read 3000", "close"));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), file_.begin() + 0x8000));
}

TEST_F(ReadChannelTest, HighOffsetsKeepTheirHighBits) {
    // Above 16 MiB the rounded offset must not lose bits 24 and up.
    std::vector<std::uint8_t> big = patterned(0x1000800);
    // The file ends 2048 bytes above 16 MiB, just enough for the staging read from 0x1000000. If
    // the high bits were lost the seek would go to 0, where byte 0x10 is 16; byte 0x1000010 of the
    // pattern is 210.
    device().add_drive('G', OtherDrive{false, {{"BIG.BIN", big}}});
    std::array<std::uint8_t, 8> buffer{};
    const std::size_t mark = device().calls().size();
    EXPECT_EQ(read_channel("G:\\BIG.BIN", buffer.data(), 8, 0x1000010), 8u);
    // The entry at the mark is the open, so the seek is the one after it.
    EXPECT_EQ(device().calls()[mark + 1], "seek 16777216");
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), big.begin() + 0x1000010));
}

TEST_F(ReadChannelTest, ShortFilesReadAsZerosPastTheirEnd) {
    device().add_drive('G', OtherDrive{false, {{"SHORT.BIN", {1, 2, 3}}}});
    std::array<std::uint8_t, 6> buffer{};
    buffer.fill(0xEE);
    // A staged read returns the length asked for even when the file is shorter, so its result does
    // not tell a caller that the file ended. Only the zeros show it.
    EXPECT_EQ(read_channel("G:\\SHORT.BIN", buffer.data(), 6, 0), 6u);
    EXPECT_THAT(buffer, ElementsAre(1, 2, 3, 0, 0, 0));

    // A direct read reports what it got.
    std::vector<std::uint8_t> large(2048);
    EXPECT_EQ(read_channel("G:\\SHORT.BIN", large.data(), 2048, 0), 3u);
    // Past the end: the staged read succeeds with nothing, a direct one reports 0 bytes.
    EXPECT_EQ(read_channel("G:\\SHORT.BIN", buffer.data(), 6, 4096), 6u);
    EXPECT_THAT(buffer, ElementsAre(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(read_channel("G:\\SHORT.BIN", large.data(), 2048, 4096), 0u);
}

TEST_F(ReadChannelTest, FailuresYieldZero) {
    std::array<std::uint8_t, 16> buffer{};
    const std::size_t mark = device().calls().size();
    EXPECT_EQ(read_channel("F:\\DATA.BIN", nullptr, 16, 0), 0u);
    // The check comes before the open: not one call is logged.
    EXPECT_EQ(device().calls().size(), mark);  // a null buffer touches nothing
    EXPECT_EQ(read_channel("F:\\MISSING.BIN", buffer.data(), 16, 0), 0u);
    EXPECT_EQ(read_channel("Q:\\DATA.BIN", buffer.data(), 16, 0), 0u);
    device().faults.status_unopenable = true;
    // read_status builds its path from DeviceDrive. With the device's own letter set, the failure
    // comes from the fault and not from a drive that isn't there.
    DeviceDrive = 'E';
    EXPECT_EQ(read_status(0, buffer.data(), 16), 0u);
}

TEST_F(ReadChannelTest, StatusAndDumpReadsUseTheDeviceDrive) {
    DeviceDrive = 'E';
    std::array<char, 16> identity{};
    // The identity is 15 characters long, so the sixteenth byte read has to be zero for the string
    // comparison to find its end inside the array.
    EXPECT_EQ(read_status(kIdentityOffset, identity.data(), 16), 16u);
    EXPECT_STREQ(identity.data(), "N64_PCB20_FW312");
    std::array<std::uint8_t, 4> data{};
    EXPECT_EQ(read_dump(0, data.data(), 4), 4u);
    EXPECT_THAT(device().calls(), ::testing::Contains("open E:\\T-DRIVER.DMP"));
    EXPECT_THAT(device().calls(), ::testing::Contains("open E:\\DUMP.ROM"));
}

class SendPacketsTest : public testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        plug_in();
        // No scan runs in these tests, so the letter that send_packets writes to is set by hand.
        DeviceDrive = 'E';
    }
};

TEST_F(SendPacketsTest, SealsEveryPacketAndWritesTheBufferOnce) {
    PacketBuffer buffer(3);
    for (std::uint32_t k = 0; k < 3; ++k) {
        // Only the command word and one data byte are set here; marker and seal are left to
        // send_packets, which writes them into the caller's buffer. That is why the loop after the
        // send can check them in `buffer`.
        set_command_word(buffer.packet(k), static_cast<std::uint16_t>(0x0100 + k));
        buffer.packet(k)[20] = static_cast<std::uint8_t>(k + 1);
    }
    const std::size_t mark = device().calls().size();
    EXPECT_EQ(send_packets(buffer.data(), buffer.size()), 1536u);
    EXPECT_THAT(calls_since(device(), mark),
                ElementsAre("create E:\\CMD.CMD", "write 1536", "close"));
    EXPECT_EQ(device().bad_packets(), 0u);
    EXPECT_THAT(device().command_words(), ElementsAre(0x0100, 0x0101, 0x0102));
    for (std::uint32_t k = 0; k < 3; ++k) {
        const std::uint8_t* packet = buffer.packet(k);
        EXPECT_EQ(packet[0], kPacketMarker);
        const std::uint16_t seal = crc16_xmodem(packet, 510);
        EXPECT_EQ(packet[510], seal >> 8);
        EXPECT_EQ(packet[511], seal & 0xFF);
    }
}

TEST_F(SendPacketsTest, ALastPartialPacketIsSealedWhole) {
    PacketBuffer buffer(2);
    // 600 bytes are one packet and 88 bytes of the next. The seal still covers bytes 0 to 509 of
    // the second packet and goes to bytes 510 and 511, so the memory behind the pointer must reach
    // to the end of the last packet begun.
    send_packets(buffer.data(), 600);
    EXPECT_EQ(buffer.packet(1)[0], kPacketMarker);
    const std::uint16_t seal = crc16_xmodem(buffer.packet(1), 510);
    EXPECT_EQ(buffer.packet(1)[510], seal >> 8);
}

TEST_F(SendPacketsTest, ZeroBytesTruncateTheCommandFileAndReportZero) {
    std::array<std::uint8_t, kPacketSize> packet{};
    const std::size_t mark = device().calls().size();
    EXPECT_EQ(send_packets(packet.data(), 0), 0u);
    EXPECT_THAT(calls_since(device(), mark), ElementsAre("create E:\\CMD.CMD", "close"));
}

TEST_F(SendPacketsTest, FailuresReportZero) {
    std::array<std::uint8_t, kPacketSize> packet{};
    set_command_word(packet.data(), kCmdReboot);
    device().faults.send_fails_on = kCmdReboot;
    EXPECT_EQ(send_packets(packet.data(), kPacketSize), 0u);
    // The first fault is cleared so that the second failure can only come from the create. Neither
    // send may leave a command recorded.
    device().faults.send_fails_on.reset();
    device().faults.create_fails = true;
    EXPECT_EQ(send_packets(packet.data(), kPacketSize), 0u);
    EXPECT_TRUE(device().commands().empty());
}

TEST_F(SendPacketsTest, ASendWhoseCloseCannotFlushItCountsAsUnsent) {
    std::array<std::uint8_t, kPacketSize> packet{};
    set_command_word(packet.data(), kCmdSetBootFlag);
    packet[kBootFlagField] = 1;
    // The fault counts sends, so this picks just the next one. The write itself reports 512 bytes
    // and the loss shows only at the close, so a sender that ignored the close would report
    // success for a packet the device never took.
    device().faults.flush_fails_at = device().sends() + 1;
    const std::size_t mark = device().calls().size();
    EXPECT_EQ(send_packets(packet.data(), kPacketSize), 0u);
    EXPECT_THAT(calls_since(device(), mark),
                ElementsAre("create E:\\CMD.CMD", "write 512", "close", "close failed"));
    EXPECT_TRUE(device().commands().empty());
    EXPECT_FALSE(device().boot_flag());
    // The next send goes through.
    EXPECT_EQ(send_packets(packet.data(), kPacketSize), kPacketSize);
    EXPECT_TRUE(device().boot_flag());
}

// ---- The scan ----------------------------------------------------------------------------

std::vector<std::uint8_t> status_file_with(std::string_view identity, std::uint32_t size) {
    std::vector<std::uint8_t> file(size, 0);
    // Stops at whichever ends first, the identity or the file, so a size that ends inside the
    // identity leaves a cut one and no write past the buffer.
    for (std::size_t i = 0; i < identity.size() && kIdentityOffset + i < size; ++i) {
        file[kIdentityOffset + i] = static_cast<std::uint8_t>(identity[i]);
    }
    return file;
}

OtherDrive removable_with(std::string_view identity) {
    // 0x8800 is the identity offset 0x8000 plus 2048, so the scan's staging read is filled
    // completely by the file.
    return OtherDrive{true, {{"T-DRIVER.DMP", status_file_with(identity, 0x8800)}}};
}

class ScanTest : public testing::DeviceTest {
protected:
    emulator::Options device_on(char letter) {
        emulator::Options options;
        options.letter = letter;
        return options;
    }
};

TEST_F(ScanTest, NeverLooksAtDrivesAToC) {
    auto& device = plug_in(device_on('K'));
    for (char letter : {'A', 'B', 'C'}) {
        // These drives are removable and carry a valid identity, so a scan that started at A would
        // stop there and report an SFC instead of going on to K.
        device.add_drive(letter, removable_with("SFC_PCB02_FW100"));
    }
    EXPECT_TRUE(find_device(0, nullptr));
    EXPECT_EQ(DeviceDrive, 'K');
    EXPECT_STREQ(DeviceIdentity.data(), "N64_PCB20_FW312");
    for (const std::string& call : device.calls()) {
        // File calls name the drive with a colon, while the removable query logs the bare letter,
        // so the two kinds are checked separately.
        EXPECT_EQ(call.find("A:"), std::string::npos) << call;
        EXPECT_NE(call, "removable A");
        EXPECT_NE(call, "removable C");
    }
}

TEST_F(ScanTest, PassesOverFixedDrivesWithoutReadingAndTakesTheFirstRemovable) {
    auto& device = plug_in(device_on('H'));
    OtherDrive fixed = removable_with("GBX_PCB02_FW100");
    fixed.removable = false;
    device.add_drive('D', fixed);
    device.add_drive('F', OtherDrive{true, {}});  // removable, no status file
    device.add_drive('J', removable_with("SFC_PCB02_FW100"));

    EXPECT_TRUE(find_device(0, nullptr));
    EXPECT_EQ(DeviceDrive, 'H');
    // The full list shows what ends each step: D is dropped after the type query alone, F after
    // the failed open, and H answers. J would answer too, but the scan has stopped before it.
    EXPECT_THAT(
        device.calls(),
        ElementsAre("present", "removable D", "removable F", "open F:\\T-DRIVER.DMP", "open failed",
                    "removable H", "open H:\\T-DRIVER.DMP", "seek 32768", "read 2048", "close"));
}

TEST_F(ScanTest, AFailedScanLeavesTheLastLetterExamined) {
    auto& device = plug_in(device_on('G'));
    device.faults.status_unopenable = true;
    // M comes after the device's G and is fixed, so it is only asked for its type. That is enough
    // to leave its letter in DeviceDrive, which means the letter alone does not prove that a
    // device was found.
    device.add_drive('M', OtherDrive{false, {}});
    EXPECT_FALSE(find_device(0, nullptr));
    EXPECT_EQ(DeviceDrive, 'M');
    EXPECT_STREQ(DeviceIdentity.data(), "");
}

TEST_F(ScanTest, NoDriveAtAllKeepsTheEarlierLetter) {
    auto& device = plug_in();
    device.device_faults().stays_away_after_reboot = true;
    DeviceDrive = 'E';
    // The reboot needs the right letter to reach the device, which then stays away, so no drive is
    // left. X is set afterwards to show that a scan with nothing to examine does not touch the
    // letter.
    reboot_device();
    DeviceDrive = 'X';
    EXPECT_FALSE(find_device(0, nullptr));
    EXPECT_EQ(DeviceDrive, 'X');
}

TEST_F(ScanTest, AStatusFileEndingBeforeTheIdentityStillCounts) {
    auto& device = plug_in();
    // The file ends after four identity bytes; the staging read supplies zeros for the rest and
    // still counts as complete, so the drive is accepted with the cut identity "N64_".
    device.faults.status_size = kIdentityOffset + 4;
    EXPECT_TRUE(find_device(0, nullptr));
    EXPECT_EQ(std::string(DeviceIdentity.data()), "N64_");
    EXPECT_EQ(DeviceIdentity[kIdentityLength], '\0');
}

TEST_F(ScanTest, SixteenIdentityBytesStayTerminated) {
    emulator::Options options;
    // All sixteen bytes are used and the file holds no terminator among them, so the end of the
    // string has to come from the extra element of DeviceIdentity.
    set_application_identity(options, "ABCDEFGHIJKLMNOP");
    plug_in(options);
    EXPECT_TRUE(find_device(0, nullptr));
    EXPECT_STREQ(DeviceIdentity.data(), "ABCDEFGHIJKLMNOP");
}

TEST_F(ScanTest, FilterAndLetterProbe) {
    auto& device = plug_in(device_on('F'));
    device.add_drive('D', removable_with("SFC_PCB02_FW100"));
    // D comes first in the scan but its identity does not match the filter, so the scan goes on to
    // F. With "PCE" neither drive matches.
    EXPECT_TRUE(find_device(0, "N64"));
    EXPECT_EQ(DeviceDrive, 'F');
    EXPECT_FALSE(find_device(0, "PCE"));

    // A given letter is probed alone, used unchanged and without the present mask.
    const std::size_t mark = device.calls().size();
    EXPECT_TRUE(find_device('D', nullptr));
    EXPECT_EQ(DeviceDrive, 'D');
    EXPECT_STREQ(DeviceIdentity.data(), "SFC_PCB02_FW100");
    EXPECT_EQ(device.calls()[mark], "removable D");
    // The lower-case letter is not folded to D, so no drive answers, yet it is stored in
    // DeviceDrive like any other letter that was examined.
    EXPECT_FALSE(probe_drive('d', nullptr));
    EXPECT_EQ(DeviceDrive, 'd');
}

}  // namespace
}  // namespace cartflash
