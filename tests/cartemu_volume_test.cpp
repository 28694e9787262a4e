// The emulated device's volume without FUSE, on a virtual clock: which files it shows and
// when, when a closed command file runs, per-handle command files, the reply read after a
// command, the reboot gap, the state file, the log's lines and counts, and cartemu's options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "device/command_packet.h"
#include "emulator/cartemu/cartemu_options.h"
#include "emulator/cartemu/device_volume.h"
#include "emulator/cartemu/state_file.h"
#include "emulator/cartemu/volume_log.h"
#include "family_rom_images.h"

namespace cartflash::emulator {
namespace {

namespace fs = std::filesystem;

// A command word holds the group in its low byte and the operation in its high byte: 0x04F0 is
// operation 0x04 of group 0xF0, which the log prints as group=system op=read-serial. The packet
// stores the word little-endian from byte 1, so the group byte comes first.
constexpr std::uint16_t kReadSerialWord = 0x04F0;
constexpr std::uint16_t kSetBootFlagWord = 0x07F0;
constexpr std::uint16_t kRebootWord = 0xFFF0;
constexpr std::uint16_t kWriteBlockWord = 0xE4F0;
// Byte offsets into a packet of the system group. The flag is one byte at 4, while the address
// takes four bytes at 3 to 6 and the length two bytes at 7 and 8. Flag and address overlap, so a
// packet carries one or the other, depending on its word.
constexpr std::uint32_t kFlagAt = 4;
constexpr std::uint32_t kAddressAt = 3;
constexpr std::uint32_t kLengthAt = 7;

// Time stands still unless a test moves it, so the reboot gap can be checked to the millisecond
// and whole log lines can be compared. Nothing advances during a request, which is why the
// expected lines say handled_us=0.
class VirtualClock final : public VolumeClock {
public:
    std::uint64_t now_us() override { return now_us_; }
    // Tests count in milliseconds but the volume asks for microseconds: advance_ms(7) adds 7000,
    // and the log then shows 7.000.
    void advance_ms(std::uint64_t ms) { now_us_ += ms * 1000; }

private:
    std::uint64_t now_us_ = 0;
};

// Builds one complete packet as the host would send it. The flag goes in before seal_packet,
// because a byte changed after sealing would leave a seal that no longer fits. Words without a
// flag leave the default 0 at that byte.
std::vector<std::uint8_t> sealed(std::uint16_t word, std::uint8_t flag = 0) {
    CommandPacket packet = command_packet(word);
    packet[kFlagAt] = flag;
    seal_packet(packet.data());
    return {packet.begin(), packet.end()};
}

// Takes the file byte for byte, without newline translation. A file that cannot be opened gives an
// empty string, so a missing log shows up as a failed comparison in the caller and not as an
// exception.
std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// A fresh folder for a log and a state file, removed at the end.
class Folder {
public:
    Folder() {
        // The process id keeps test programs running at the same time apart, and the counter keeps
        // the folders of one process apart.
        path_ = fs::temp_directory_path() /
                ("cartemu-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(path_);
    }
    ~Folder() {
        std::error_code ignored;
        // The overload with an error code reports failure without throwing, since an exception
        // leaving a destructor would end the whole test program.
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

// One device with its volume, clock, log and folder. GoogleTest builds a new fixture for each
// test, so the clock starts at 0, the folder is empty and no command has run yet.
class VolumeTest : public ::testing::Test {
protected:
    explicit VolumeTest(PersistentState state = {}) : model_(config(), std::move(state)) {}

    // Static because the constructor calls it while the members are still being initialised. The
    // 1500 ms set here is the number the reboot test counts against: gone at 1499, back at 1500.
    static DeviceConfig config() {
        DeviceConfig device;
        device.reboot_ms = 1500;
        return device;
    }

    // Opens a file that is expected to open. It returns a value, so it can't use ASSERT: on
    // failure it records the error with the path, and the caller goes on with whatever handle it
    // has, 0 if the volume set none.
    std::uint64_t open(const char* path, int flags) {
        std::uint64_t handle = 0;
        EXPECT_EQ(volume_.open(path, flags, handle), 0) << path;
        return handle;
    }

    // What the host does to send: create the command file anew, write it, close it.
    void send(const std::vector<std::uint8_t>& bytes) {
        const std::uint64_t handle = open("/CMD.CMD", O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_EQ(volume_.write(handle, 0, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
                  static_cast<int>(bytes.size()));
        // The flush is the step that hands the bytes to the device, and release merely gives the
        // handle back. An ASSERT that fails here leaves this helper but not the calling test,
        // which carries on.
        ASSERT_EQ(volume_.flush(handle), 0);
        volume_.release(handle);
    }

    // Opens a new handle for every read, so the result shows the file as it is now. The buffer is
    // cut to the number of bytes the volume reports: an error or end of file gives an empty
    // vector, not a block of zeros that could pass for data.
    std::vector<std::uint8_t> read(const char* path, std::uint64_t offset, std::uint32_t size) {
        const std::uint64_t handle = open(path, O_RDONLY);
        std::vector<std::uint8_t> bytes(size);
        const int got = volume_.read(handle, offset, bytes.data(), size);
        volume_.release(handle);
        bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return bytes;
    }

    // The identity is text in a 16-byte field, ended by a zero byte if it is shorter.
    // N64_PCB20_FW312 has 15 characters, so one zero follows it; a field without a zero would be
    // taken whole. A failed read gives an empty string.
    std::string identity() {
        const std::vector<std::uint8_t> bytes = read("/T-DRIVER.DMP", kStatusIdentityOffset, 16);
        return std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), 0));
    }

    // The order of these members matters. The log and the volume take their paths from the folder,
    // and the volume works on the model, clock and log, so each must be built before its users.
    // Destruction runs backwards, so the folder is deleted after the log and the volume are gone.
    Folder folder_;
    VirtualClock clock_;
    DeviceModel model_;
    VolumeLog log_{(folder_.path() / "log").string()};
    DeviceVolume volume_{model_, clock_, log_, (folder_.path() / "state").string()};
};

TEST_F(VolumeTest, RootHoldsTheThreeDeviceFilesWithTheirSizes) {
    std::vector<std::string> names;
    ASSERT_EQ(volume_.readdir("/", names), 0);
    // The order is compared too, not just the set of names.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "CMD.CMD", "T-DRIVER.DMP", "DUMP.ROM"}));

    // For a path that does not exist, the remaining fields are the defaults of a VolumeEntry:
    // getattr must leave the entry untouched when it answers ENOENT.
    struct Case {
        const char* path;
        int result;
        bool directory;
        bool writable;
        std::uint64_t size;
    };
    const Case cases[] = {
        {"/", 0, true, true, 0},
        {"/CMD.CMD", 0, false, true, 0},
        {"/T-DRIVER.DMP", 0, false, false, kStatusFileSize},
        {"/DUMP.ROM", 0, false, false, kDefaultImageSize},
        {"/cmd.cmd", -ENOENT, false, false, 0},  // the device's names, exactly
        {"/OTHER.TXT", -ENOENT, false, false, 0},
    };
    for (const Case& c : cases) {
        // Made anew for each path, so that values from an earlier case can't hide a field that
        // getattr failed to fill.
        VolumeEntry entry;
        EXPECT_EQ(volume_.getattr(c.path, entry), c.result) << c.path;
        EXPECT_EQ(entry.directory, c.directory) << c.path;
        EXPECT_EQ(entry.writable, c.writable) << c.path;
        EXPECT_EQ(entry.size, c.size) << c.path;
    }
    EXPECT_EQ(identity(), "N64_PCB20_FW312");
}

TEST_F(VolumeTest, OnlyTheCommandFileTakesWritesAndNoFileIsAdded) {
    // Opening a device file for writing and creating a new one are both refused with EACCES.
    // O_RDWR is refused like O_WRONLY, because it also asks to write.
    std::uint64_t handle = 0;
    EXPECT_EQ(volume_.open("/T-DRIVER.DMP", O_WRONLY, handle), -EACCES);
    EXPECT_EQ(volume_.open("/DUMP.ROM", O_RDWR, handle), -EACCES);
    EXPECT_EQ(volume_.open("/NEW.TXT", O_WRONLY | O_CREAT, handle), -EACCES);
    EXPECT_EQ(volume_.truncate("/T-DRIVER.DMP", std::nullopt, 0), -EACCES);
    const std::uint64_t reading = open("/T-DRIVER.DMP", O_RDONLY);
    const std::uint8_t byte = 0;
    // This write fails because of the handle, which was opened for reading, and so the answer is
    // EBADF and not the EACCES that an open for writing gets.
    EXPECT_EQ(volume_.write(reading, 0, &byte, 1), -EBADF);
}

// Takes the steps of send() one at a time to show where the command runs: the write only collects
// bytes, the first flush runs the packet, and a further flush of the same handle finds nothing new
// to run.
TEST_F(VolumeTest, CommandRunsWhenTheFileIsClosedAndTheNextReadSeesItsReply) {
    const std::vector<std::uint8_t> packet = sealed(kReadSerialWord);
    const std::uint64_t handle = open("/CMD.CMD", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_EQ(volume_.write(handle, 0, packet.data(), kPacketSize), int{kPacketSize});
    EXPECT_TRUE(model_.commands().empty()) << "a write alone runs nothing";
    ASSERT_EQ(volume_.flush(handle), 0);
    ASSERT_EQ(model_.commands().size(), 1u);
    // A second flush of the same handle (a dup closed) runs nothing again.
    ASSERT_EQ(volume_.flush(handle), 0);
    EXPECT_EQ(model_.commands().size(), 1u);
    volume_.release(handle);

    const std::vector<std::uint8_t> reply = read("/T-DRIVER.DMP", 0, kSerialSize);
    // The fixture built its model from a default PersistentState, so a second default one holds
    // the serial the device must answer with.
    const PersistentState device;
    EXPECT_EQ(reply, std::vector<std::uint8_t>(device.serial.begin(), device.serial.end()));
    VolumeEntry entry;
    ASSERT_EQ(volume_.getattr("/CMD.CMD", entry), 0);
    EXPECT_EQ(entry.size, kPacketSize);
    // The command file stays readable after it has run and gives back exactly the bytes last
    // closed.
    EXPECT_EQ(read("/CMD.CMD", 0, kPacketSize), packet);
}

TEST_F(VolumeTest, AFailedFlushFailsTheCloseAndTheDeviceNeverSeesTheSend) {
    // Counts sends from 1, so the value 2 lets the first through, fails the second and lets the
    // third through again.
    volume_.faults.fail_flush = 2;
    send(sealed(kReadSerialWord));
    // Written out by hand because send() asserts that the flush succeeds, and here it must fail
    // with EIO. The packet would turn the boot flag on, so a flag still off afterwards shows that
    // its bytes never reached the model.
    const std::uint64_t handle = open("/CMD.CMD", O_WRONLY | O_CREAT | O_TRUNC);
    const std::vector<std::uint8_t> packet = sealed(kSetBootFlagWord, 1);
    ASSERT_EQ(volume_.write(handle, 0, packet.data(), kPacketSize), int{kPacketSize});
    EXPECT_EQ(volume_.flush(handle), -EIO);
    volume_.release(handle);
    EXPECT_EQ(model_.commands().size(), 1u) << "only the first send arrived";
    EXPECT_FALSE(model_.boot_flag());
    send(packet);  // the third goes through
    EXPECT_TRUE(model_.boot_flag());
    const std::string log = read_text(folder_.path() / "log");
    // The search starts at the space after the time stamp, so it does not depend on the clock. The
    // send number counts the failed send as well, and 512 is the size of one packet.
    EXPECT_NE(log.find(" flush-failed send=2 bytes=512 reason=fail-flush\n"), std::string::npos)
        << log;
}

TEST_F(VolumeTest, EveryHandleKeepsItsOwnBytesAndOnlyATruncatingOpenStartsEmpty) {
    // Turns the flag on first, so that the moment the second writer's "flag off" takes effect can
    // be seen.
    send(sealed(kSetBootFlagWord, 1));
    // Two writers at once: each closes its own bytes.
    const std::uint64_t first = open("/CMD.CMD", O_WRONLY | O_TRUNC);
    const std::uint64_t second = open("/CMD.CMD", O_WRONLY | O_TRUNC);
    const std::vector<std::uint8_t> serial = sealed(kReadSerialWord);
    const std::vector<std::uint8_t> flag_off = sealed(kSetBootFlagWord, 0);
    // Both handles write at offset 0 of the same file. If they shared one buffer, the second write
    // would replace the first packet and the flag would already go off at the first flush.
    volume_.write(first, 0, serial.data(), kPacketSize);
    volume_.write(second, 0, flag_off.data(), kPacketSize);
    ASSERT_EQ(volume_.flush(first), 0);
    EXPECT_TRUE(model_.boot_flag()) << "the second handle's bytes are not closed yet";
    ASSERT_EQ(volume_.flush(second), 0);
    EXPECT_FALSE(model_.boot_flag());

    // An open without truncation starts from the file as last closed: a packet appended
    // behind it makes a file of two, and both run.
    const std::size_t before = model_.commands().size();
    // This handle starts with the bytes last closed, which are the second writer's "flag off"
    // packet. Writing at offset 512 puts "flag on" behind it, giving a file of 1024 bytes. Three
    // commands ran before, so the two new ones are at index 3 and 4.
    const std::uint64_t appending = open("/CMD.CMD", O_WRONLY);
    const std::vector<std::uint8_t> flag_on = sealed(kSetBootFlagWord, 1);
    volume_.write(appending, kPacketSize, flag_on.data(), kPacketSize);
    ASSERT_EQ(volume_.flush(appending), 0);
    ASSERT_EQ(model_.commands().size(), before + 2);
    // Tells which bytes the open started from: had it taken the first writer's packet, the word
    // here would be the serial read. The flag ends up on because the packets run in file order,
    // off and then on.
    EXPECT_EQ(model_.commands()[before].word, kSetBootFlagWord);
    EXPECT_TRUE(model_.boot_flag());
    EXPECT_EQ(volume_.command_file().size(), 2 * kPacketSize);

    // A truncating open closed unwritten leaves an empty file, which runs nothing.
    const std::size_t ran = model_.commands().size();
    const std::uint64_t emptied = open("/CMD.CMD", O_WRONLY | O_TRUNC);
    ASSERT_EQ(volume_.flush(emptied), 0);
    EXPECT_EQ(model_.commands().size(), ran);
    EXPECT_TRUE(volume_.command_file().empty());
}

TEST_F(VolumeTest, AfterARebootTheFilesAreGoneForTheRebootTimeThenBackInTheBootloader) {
    // The flag decides where the reboot leads. It is set before the reboot, so the device comes
    // back in the bootloader and not in the application.
    send(sealed(kSetBootFlagWord, 1));
    // Opened before the reboot and kept through it, to check what happens to a handle whose file
    // vanishes.
    const std::uint64_t held = open("/T-DRIVER.DMP", O_RDONLY);
    send(sealed(kRebootWord));

    std::vector<std::string> names;
    VolumeEntry entry;
    std::uint64_t handle = 0;
    // Checks both ends of the gap: at once after the reboot, and after 1499 of the 1500 ms. Each
    // value is added to the clock, which works as an absolute time because the first one is 0.
    for (const std::uint64_t at_ms : {0, 1499}) {
        clock_.advance_ms(at_ms == 0 ? 0 : at_ms);
        EXPECT_EQ(volume_.getattr("/T-DRIVER.DMP", entry), -ENOENT) << at_ms;
        // While the device is away even a creating open gets ENOENT. The host must not be able to
        // make a command file that no device would read.
        EXPECT_EQ(volume_.open("/CMD.CMD", O_WRONLY | O_CREAT | O_TRUNC, handle), -ENOENT);
        ASSERT_EQ(volume_.readdir("/", names), 0);
        EXPECT_EQ(names, (std::vector<std::string>{".", ".."}));
        EXPECT_EQ(volume_.getattr("/", entry), 0) << "the mount point itself stays";
    }
    std::uint8_t byte = 0;
    // The old handle is still known to the volume, so the read gives EIO and not the ENOENT that a
    // path gets.
    EXPECT_EQ(volume_.read(held, 0, &byte, 1), -EIO) << "a file held open across the reboot";

    // Brings the clock to exactly 1500 ms. The files must be back at that very moment, not one
    // step later.
    clock_.advance_ms(1);
    EXPECT_EQ(volume_.getattr("/T-DRIVER.DMP", entry), 0);
    EXPECT_EQ(identity(), "BOOT_N64P2_V100");
    volume_.release(held);
    volume_.unmounted();

    const std::string log = read_text(folder_.path() / "log");
    // The newline in front pins the match to the start of a line, so the time is compared as a
    // whole: 0.000 for the reboot and 1500.000 for the return.
    EXPECT_NE(log.find("\n0.000 gone reason=reboot\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\n1500.000 back mode=bootloader identity=BOOT_N64P2_V100\n"),
              std::string::npos)
        << log;
}

TEST_F(VolumeTest, StateFileFollowsEveryChangeAndTheUnmount) {
    const fs::path state_path = folder_.path() / "state";
    // Reading the serial leaves the persistent state as it was, so no state file may appear.
    // Setting the boot flag changes it, and the file must be there as soon as that send is closed,
    // without waiting for an unmount.
    send(sealed(kReadSerialWord));
    EXPECT_FALSE(fs::exists(state_path)) << "nothing changed yet";
    send(sealed(kSetBootFlagWord, 1));
    PersistentState saved;
    std::string error;
    ASSERT_EQ(load_state(state_path.string(), saved, error), StateLoad::loaded) << error;
    EXPECT_TRUE(saved.boot_flag);
    EXPECT_EQ(saved, model_.persistent_state());
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("state.tmp"))
            << "a temporary file left: " << entry.path();
    }

    // A model made from the saved state is the same device after a power cycle.
    DeviceModel again(config(), saved);
    EXPECT_EQ(again.mode(0), Mode::bootloader);
    EXPECT_EQ(again.persistent_state(), model_.persistent_state());
}

TEST(VolumeSaveTest, TheBatteryRamIsWrittenBackAfterEachChangeWithAStateFileAndAtUnmount) {
    // The layout of this write command differs from the system group's: a 16-bit address at byte
    // 4, a 16-bit length at 8, and the data from byte 12.
    constexpr std::uint16_t kFcWriteWord = 0x050E;
    constexpr std::uint32_t kFcAddressAt = 4;
    constexpr std::uint32_t kFcLengthAt = 8;
    constexpr std::uint32_t kFcDataAt = 12;
    // Makes a sealed packet that writes one byte to one address, which is the smallest change that
    // must show up in the save file.
    const auto write_packet = [](std::uint32_t address, std::uint8_t byte) {
        CommandPacket packet = command_packet(kFcWriteWord);
        put_le16(packet.data() + kFcAddressAt, address);
        put_le16(packet.data() + kFcLengthAt, 1);
        packet[kFcDataAt] = byte;
        seal_packet(packet.data());
        return std::vector<std::uint8_t>(packet.begin(), packet.end());
    };
    // Both runs send the same write. With a state file the save is written back as soon as the
    // command is closed; without one the file on disk keeps its old bytes until unmounted().
    for (const bool with_state : {true, false}) {
        SCOPED_TRACE(with_state ? "with --state" : "without --state");
        Folder folder;
        const fs::path save_path = folder.path() / "game.sav";
        DeviceConfig config;
        config.application_identity = "NES_PCB02_FW100";
        config.cartridge.save = testing::random_bytes(8 * 1024, 5);
        // The stream is a temporary that closes at the end of this statement, so the save file is
        // complete before the device starts using it.
        std::ofstream(save_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(config.cartridge.save.data()),
                   static_cast<std::streamsize>(config.cartridge.save.size()));
        DeviceModel model(config, {});
        VirtualClock clock;
        VolumeLog log((folder.path() / "log").string());
        DeviceVolume volume(model, clock, log,
                            with_state ? (folder.path() / "state").string() : std::string(),
                            save_path.string());
        // Does the same as the fixture's send(), but on this test's own volume. A failed ASSERT
        // returns from the lambda alone.
        const auto send = [&volume](const std::vector<std::uint8_t>& bytes) {
            std::uint64_t handle = 0;
            ASSERT_EQ(volume.open("/CMD.CMD", O_WRONLY | O_CREAT | O_TRUNC, handle), 0);
            ASSERT_EQ(
                volume.write(handle, 0, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
                static_cast<int>(bytes.size()));
            ASSERT_EQ(volume.flush(handle), 0);
            volume.release(handle);
        };
        // Reads the file again on each call, so the checks before and after the unmount see what
        // is really on disk.
        const auto on_disk = [&save_path] {
            const std::string text = read_text(save_path);
            return std::vector<std::uint8_t>(text.begin(), text.end());
        };
        const std::vector<std::uint8_t> before = config.cartridge.save;
        // The cartridge RAM begins at address 0x6000, so a write to 0x6010 changes byte 0x10 of
        // the save. The other bytes must stay as they were.
        send(write_packet(0x6010, 0xA5));
        std::vector<std::uint8_t> after = before;
        after[0x10] = 0xA5;
        // Checked first and fatally: if the RAM itself did not change, comparing the file would
        // say nothing about the writing back.
        ASSERT_EQ(model.cartridge()->save(), after);
        EXPECT_EQ(on_disk(), with_state ? after : before);
        volume.unmounted();
        EXPECT_EQ(on_disk(), after);
        // Counts everything in the folder, so a temporary file under any name fails the test, not
        // just one with an expected prefix.
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) {
            ++files;
        }
        EXPECT_EQ(files, with_state ? 3u : 2u) << "the save, the log, the state: no temporary";
    }
}

TEST_F(VolumeTest, LogDecodesEveryPacketAndCountsWhatTheSummarySays) {
    // One send of a good block-write chunk and a packet with a broken seal, in two writes.
    CommandPacket chunk = command_packet(kWriteBlockWord);
    // The log prints this address as 0x08004100, which is the flash base 0x08004000 plus 0x100.
    // All fields are set before the seal.
    put_le32(chunk.data() + kAddressAt, kFlashBase + 0x100);
    put_le16(chunk.data() + kLengthAt, 256);
    seal_packet(chunk.data());
    std::vector<std::uint8_t> broken = sealed(kReadSerialWord);
    // Changes one bit of the last byte after sealing. The log must then say seal=bad ran=no, while
    // the good packet in the same send still runs.
    broken[kPacketSize - 1] ^= 1;
    const std::uint64_t handle = open("/CMD.CMD", O_WRONLY | O_CREAT | O_TRUNC);
    volume_.write(handle, 0, chunk.data(), kPacketSize);
    volume_.write(handle, kPacketSize, broken.data(), kPacketSize);
    // Time passes between the writes and the flush. The send and its commands are logged at 7.000,
    // which shows that they are dated by the close and not by the writes.
    clock_.advance_ms(7);
    volume_.flush(handle);
    volume_.release(handle);
    read("/T-DRIVER.DMP", 0x8000, 2048);
    clock_.advance_ms(5);
    volume_.unmounted();

    std::istringstream lines(read_text(folder_.path() / "log"));
    std::vector<std::string> log;
    for (std::string line; std::getline(lines, line);) {
        log.push_back(line);
    }
    // The whole log is compared, so an extra line fails too; opens and releases leave none. They
    // do count in requests=8: open, two writes, flush and release for the send, then open, read
    // and release. The unmount is not counted. The packet with the bad seal counts among
    // commands=2 as well as in bad_seals=1.
    const std::vector<std::string> expected = {
        "7.000 send bytes=1024 packets=2 writes=2 handled_us=0",
        "7.000 cmd packet=1/2 word=0xE4F0 group=system op=write-block address=0x08004100 "
        "length=256 seal=good ran=yes",
        "7.000 cmd packet=2/2 word=0x04F0 group=system op=read-serial address=- length=- "
        "seal=bad ran=no",
        "7.000 read file=T-DRIVER.DMP offset=32768 length=2048 got=2048 handled_us=0",
        "12.000 summary commands=2 bad_seals=1 sends=1 writes=2 reads=1 bytes_written=1024 "
        "bytes_read=2048 requests=8 handled_us=0 identity=N64_PCB20_FW312 mode=application",
    };
    EXPECT_EQ(log, expected);
}

TEST(PacketDescription, NamesGroupOperationAndFields) {
    struct Case {
        std::uint16_t word;
        std::uint32_t field_at;
        std::uint32_t field;
        const char* expected;
    };
    // The position of the field depends on the group: the address is at byte 3 for system and n64
    // but at byte 4 for gbx. A dash stands where the operation has no such field, and the flag is
    // printed for set-boot-flag alone. An unknown word shows its raw bytes: 0x77AB becomes
    // group=0xAB op=0x77.
    const Case cases[] = {
        {0xE0F0, 3, 0x0800B400,
         "word=0xE0F0 group=system op=erase-block address=0x0800B400 "
         "length=- seal=good ran=yes"},
        {0x07F0, 4, 1,
         "word=0x07F0 group=system op=set-boot-flag address=- length=- flag=1 "
         "seal=good ran=yes"},
        {0x0210, 3, 0x10000200,
         "word=0x0210 group=n64 op=read address=0x10000200 length=- "
         "seal=good ran=yes"},
        {0x0603, 4, 0x4000,
         "word=0x0603 group=gbx op=read address=0x00004000 length=- "
         "seal=good ran=yes"},
        {0x77AB, 3, 0, "word=0x77AB group=0xAB op=0x77 address=- length=- seal=good ran=yes"},
    };
    for (const Case& c : cases) {
        PacketEvent event;
        // The packet is filled by hand and not sealed. The description must take the seal and the
        // execution from the event's own flags, so it says seal=good here without checking the
        // bytes.
        put_le16(event.packet.data() + 1, c.word);
        put_le32(event.packet.data() + c.field_at, c.field);
        event.length = kPacketSize;
        event.sealed = true;
        event.executed = true;
        EXPECT_EQ(describe_packet(event), c.expected);
    }
}

// ---- Options -------------------------------------------------------------------------------

ParseResult parse(std::vector<std::string> words) {
    // The program name must go in before any pointer is taken, since inserting moves the strings
    // and would leave earlier pointers dangling.
    words.insert(words.begin(), "cartemu");
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    // argv ends with a null pointer, as the language promises to main, but argc does not count it.
    argv.push_back(nullptr);
    // This is the flash content that the option value "image" stands for. One repeated byte makes
    // it easy to tell from the old application.
    const std::vector<std::uint8_t> image(kFlashSize, 0x5A);
    return parse_cartemu_options(static_cast<int>(words.size()), argv.data(), image);
}

TEST(CartemuOptions, BadInputSaysWhatIsWrongInOneLine) {
    struct Case {
        std::vector<std::string> words;
        const char* says;
    };
    // A descriptor open, but only for reading, and one certainly not open.
    const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    // Duplicating a descriptor and closing the copy gives a number that was valid a moment ago and
    // is free now. The original stays open through the loop, so the two numbers differ.
    const int closed = ::dup(read_only);
    ASSERT_GE(closed, 0);
    ::close(closed);
    // Many cases sit just past a limit: 0x100 and 256 for --misc, whose largest value is 255, and
    // 65537 for --window. The bad serial has the right 16 characters with a G as the last.
    // Descriptor 1 is a valid number but belongs to the standard streams, so --ready-fd starts at
    // 3.
    const Case cases[] = {
        {{}, "no mount point"},
        {{"/a", "/b"}, "one too many"},
        {{"--serial", "1A2B", "/m"}, "--serial"},
        {{"--serial", "1A2B3C4D5E6F708G", "/m"}, "--serial"},
        {{"--identity", "N64_PCB20_FW312_TOO_LONG", "/m"}, "--identity"},
        {{"--mode", "sleeping", "/m"}, "--mode"},
        {{"--reboot-ms", "-5", "/m"}, "--reboot-ms"},
        {{"--reboot-ms", "12x", "/m"}, "--reboot-ms"},
        {{"--block-never-verifies", "30", "/m"}, "--block-never-verifies"},
        {{"--stale-blocks", "3,x", "/m"}, "--stale-blocks"},
        {{"--stale-blocks", "1,,2", "/m"}, "--stale-blocks: '1,,2' is not a list"},
        {{"--stale-blocks", ",3", "/m"}, "--stale-blocks"},
        {{"--stale-blocks", "", "/m"}, "--stale-blocks"},
        {{"--state", "/nonexistent/folder/device.state", "/m"},
         "--state: '/nonexistent/folder/device.state' is not in a folder that exists"},
        {{"--misc", "0x100", "/m"}, "--misc"},
        {{"--misc", "+1", "/m"}, "--misc"},
        {{"--misc", " 1", "/m"}, "--misc"},
        {{"--flash", "/nonexistent/flash.bin", "/m"}, "--flash"},
        {{"--misc", "256", "/m"}, "--misc"},
        {{"--sfc-map", "mode21", "/m"}, "--sfc-map"},
        {{"--cartridge", "/nonexistent/rom.sfc", "/m"}, "--cartridge"},
        {{"--save", "/nonexistent/game.srm", "/m"}, "--save: /nonexistent/game.srm"},
        {{"--save", "/dev/null", "/m"}, "--save: /dev/null is empty"},
        {{"--window", "0", "/m"}, "--window"},
        {{"--window", "65537", "/m"}, "--window"},
        {{"--flaky-reads", "0", "/m"}, "--flaky-reads"},
        {{"--narrow-window", "4096", "/m"}, "--narrow-window: '4096' is not OFFSET:BYTES"},
        {{"--narrow-window", "0x400000:0", "/m"}, "--narrow-window"},
        {{"--narrow-window", "0x400000:65537", "/m"}, "--narrow-window"},
        {{"--narrow-window", ":4096", "/m"}, "--narrow-window"},
        {{"--power-lost-after", "0", "/m"}, "--power-lost-after"},
        {{"--fail-flush", "0", "/m"}, "--fail-flush"},
        {{"--torn-bytes", "10", "/m"}, "--torn-bytes goes with --power-lost-before"},
        {{"--bogus", "/m"}, "unknown option"},
        {{"-x", "/m"}, "unknown option -x"},
        {{"--never-comes-back=3", "/m"}, "--never-comes-back takes no value"},
        {{"/m", "--log"}, "needs a value"},
        {{"--ready-fd", "x", "/m"}, "--ready-fd: 'x' is not a file descriptor number"},
        {{"--ready-fd", "-1", "/m"}, "--ready-fd: '-1' is not a file descriptor number"},
        {{"--ready-fd", "1", "/m"}, "--ready-fd: '1' is not a file descriptor number from 3 on"},
        {{"--ready-fd", std::to_string(read_only), "/m"}, "not a file descriptor open for writing"},
        {{"--ready-fd", std::to_string(closed), "/m"}, "not a file descriptor open for writing"},
    };
    for (const Case& c : cases) {
        const ParseResult result = parse(c.words);
        EXPECT_EQ(result.outcome, ParseOutcome::error) << c.says;
        // The expected text is only a part of the message, usually the option's name, so the
        // wording can change while the message must still say which option is wrong. The next
        // check keeps it to one line.
        EXPECT_NE(result.error.find(c.says), std::string::npos) << result.error;
        EXPECT_EQ(result.error.find('\n'), std::string::npos) << result.error;
    }
    ::close(read_only);
}

TEST(CartemuOptions, SetTheDeviceItsStartAndItsFaults) {
    // The parser refuses a descriptor that is not open for writing, so the test needs a real one
    // and keeps it open until the options are parsed.
    const int ready = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(ready, 0);
    const ParseResult result = parse({"--identity",
                                      "SFC_PCB02_FW105",
                                      "--serial",
                                      "0011223344556677",
                                      "--mode",
                                      "bootloader",
                                      "--flash",
                                      "image",
                                      "--stale-blocks",
                                      "3,17",
                                      "--reboot-ms",
                                      "200",
                                      "--block-never-verifies",
                                      "7",
                                      "--never-comes-back",
                                      "--fail-flush",
                                      "12",
                                      "--log",
                                      "volume.log",
                                      "--ready-fd",
                                      std::to_string(ready),
                                      "-f",
                                      "/mnt/device"});
    ASSERT_EQ(result.outcome, ParseOutcome::run) << result.error;
    const CartemuOptions& options = result.options;
    EXPECT_EQ(options.serve.mount_point, "/mnt/device");
    // The identity goes to two places, the configuration and the initial state. They must agree,
    // or the device would start out as a different model from the one it is configured to be.
    EXPECT_EQ(options.config.application_identity, "SFC_PCB02_FW105");
    EXPECT_EQ(options.initial.application_identity, "SFC_PCB02_FW105");
    // Each pair of hexadecimal digits is one byte, in the order typed.
    EXPECT_EQ(options.initial.serial, (std::array<std::uint8_t, kSerialSize>{
                                          0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
    EXPECT_EQ(options.mode, Mode::bootloader);
    EXPECT_EQ(options.config.reboot_ms, 200u);
    EXPECT_EQ(options.faults.block_never_verifies, 7u);
    EXPECT_TRUE(options.faults.stays_away_after_reboot);
    EXPECT_EQ(options.volume_faults.fail_flush, 12u);
    EXPECT_TRUE(options.serve.foreground);
    EXPECT_TRUE(fs::path(options.log_path).is_absolute()) << "the daemon leaves the folder";
    EXPECT_EQ(options.serve.ready_fd, ready);
    ::close(ready);

    // The image, with blocks 3 and 17 holding the old application.
    const std::vector<std::uint8_t> old = old_application();
    // Compares block by block so that a failure names the block. Stale blocks must match the old
    // application at their own position in flash, not its beginning; all others must hold the 0x5A
    // image.
    for (std::uint32_t block = 0; block < kFlashBlockCount; ++block) {
        const auto at = static_cast<std::ptrdiff_t>(block * kFlashBlockSize);
        const bool stale = block == 3 || block == 17;
        // The choice yields a temporary vector in both cases, a copy of the old application or a
        // fresh fill. Binding it to a const reference keeps it alive to the end of the loop body.
        const auto& source = stale ? old : std::vector<std::uint8_t>(kFlashSize, 0x5A);
        EXPECT_TRUE(std::equal(options.initial.flash.begin() + at,
                               options.initial.flash.begin() + at + kFlashBlockSize,
                               source.begin() + at))
            << "block " << block;
    }
    // Help is answered whether or not a mount point is given, although a normal run without one is
    // an error.
    EXPECT_EQ(parse({"--help"}).outcome, ParseOutcome::help);
    EXPECT_EQ(parse({"-h", "/m"}).outcome, ParseOutcome::help);
}

// Numbers as cartdump reads them: decimal, or hexadecimal after 0x; never octal.
TEST(CartemuOptions, SaveGivesTheCartridgeRamOfTheFilesSizeAndBytes) {
    Folder folder;
    const fs::path save_path = folder.path() / "game.srm";
    const std::vector<std::uint8_t> ram = testing::random_bytes(2048, 8);
    std::ofstream(save_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(ram.data()), static_cast<std::streamsize>(ram.size()));
    const ParseResult result = parse({"--save", save_path.string(), "/m"});
    ASSERT_EQ(result.outcome, ParseOutcome::run) << result.error;
    EXPECT_EQ(result.options.config.cartridge.save, ram);
    // The path is kept beside the bytes so that the volume can write the RAM back to the same
    // file.
    EXPECT_EQ(result.options.save_path, save_path.string());
    // Without --save the cartridge has no RAM content at all, not a default-sized block.
    EXPECT_TRUE(parse({"/m"}).options.config.cartridge.save.empty());
}

TEST(CartemuOptions, NumbersAreDecimalOr0xHexadecimalNeverOctal) {
    struct Case {
        const char* option;
        const char* value;
        std::uint32_t expected;
    };
    // A leading zero changes nothing: 010 is 10 and not 8, and 0314 is 314 and not 204. The 0x may
    // be written in either case, and so may the digits after it.
    const Case cases[] = {
        {"--misc", "010", 10},          {"--misc", "0x10", 16},
        {"--misc", "0XfF", 255},        {"--misc", "0", 0},
        {"--reboot-ms", "010", 10},     {"--window", "0x200", 512},
        {"--new-version", "0314", 314},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        const ParseResult result = parse({c.option, c.value, "/m"});
        ASSERT_EQ(result.outcome, ParseOutcome::run) << result.error;
        const DeviceConfig& config = result.options.config;
        // Picks the field that belongs to the option under test. Whatever is not named falls
        // through to new_version, so a new option in the table also needs its own branch here.
        const std::uint32_t got = std::string_view(c.option) == "--misc" ? config.cartridge.misc
                                  : std::string_view(c.option) == "--reboot-ms" ? config.reboot_ms
                                  : std::string_view(c.option) == "--window"
                                      ? config.cartridge.window
                                      : config.new_version;
        EXPECT_EQ(got, c.expected);
    }
}

TEST(CartemuOptions, NarrowWindowTakesTheOffsetAndTheBytes) {
    // The two halves are read separately, so a hexadecimal offset and a decimal size can be mixed.
    const ParseResult result = parse({"--narrow-window", "0x400000:4096", "/m"});
    ASSERT_EQ(result.outcome, ParseOutcome::run) << result.error;
    EXPECT_EQ(result.options.config.cartridge.narrow_from, 0x400000u);
    EXPECT_EQ(result.options.config.cartridge.narrow_window, 4096u);
}

// A repeated option: the last one given wins, as on any command line.
TEST(CartemuOptions, TheLastOfARepeatedOptionWins) {
    const ParseResult result = parse({"--reboot-ms", "5", "--reboot-ms", "7", "/m"});
    ASSERT_EQ(result.outcome, ParseOutcome::run) << result.error;
    EXPECT_EQ(result.options.config.reboot_ms, 7u);
}

TEST(CartemuOptions, HelpNamesEveryOption) {
    const std::string usage = kCartemuUsage;
    // Each name is searched with both hyphens, so --window is not found by accident inside
    // --narrow-window, nor --identity inside --bootloader-identity.
    for (const char* option : {"--identity",
                               "--bootloader-identity",
                               "--serial",
                               "--reboot-ms",
                               "--new-version",
                               "--mode",
                               "--flash",
                               "--stale-blocks",
                               "--state",
                               "--cartridge",
                               "--misc",
                               "--sfc-map",
                               "--window",
                               "--narrow-window",
                               "--flaky-reads",
                               "--block-never-verifies",
                               "--never-comes-back",
                               "--fail-flush",
                               "--power-lost-before",
                               "--torn-bytes",
                               "--power-lost-after",
                               "--log",
                               "--foreground",
                               "--debug",
                               "--ready-fd",
                               "--check",
                               "--help"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
}

// A check needs no mount point, unlike a run. One that is given must still be kept, and two are an
// error as usual.
TEST(CartemuOptions, CheckTakesTheMountPointOnlyWhenGiven) {
    const ParseResult alone = parse({"--check"});
    EXPECT_EQ(alone.outcome, ParseOutcome::check) << alone.error;
    EXPECT_TRUE(alone.options.serve.mount_point.empty());
    const ParseResult at = parse({"--check", "/mnt/device"});
    EXPECT_EQ(at.outcome, ParseOutcome::check) << at.error;
    EXPECT_EQ(at.options.serve.mount_point, "/mnt/device");
    EXPECT_EQ(parse({"--check", "/a", "/b"}).outcome, ParseOutcome::error);
}

// ---- The cartridge options on the volume -------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

// Makes a ROM image of the given kind and size. The layout matters for "sfc" alone; every name
// other than "sfc" and "gbx" gets the generated PCE image.
Bytes made_up(const char* model, std::uint32_t size, rom::SfcLayout layout) {
    std::string error;
    std::optional<Bytes> image;
    if (std::string_view(model) == "sfc") {
        testing::SfcImageOptions options;
        options.layout = layout;
        options.size = size;
        image = testing::make_sfc_image(options, error);
    } else if (std::string_view(model) == "gbx") {
        testing::GbxImageOptions options;
        options.size = size;
        image = testing::make_gbx_image(options, error);
    } else {
        image = testing::make_pce_image(size, 9, error);  // random bytes serve FC2/NES too
    }
    EXPECT_TRUE(image) << error;
    // If no image could be made, the test has already failed, and zeros of the full size let it
    // run on without part() reading past the end.
    return image.value_or(Bytes(size, 0));
}

// The caller must keep from + length within the vector, as the iterators are not checked.
Bytes part(const Bytes& bytes, std::size_t from, std::size_t length) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
            bytes.begin() + static_cast<std::ptrdiff_t>(from + length)};
}

// The fill is tied to the address and not to the start of the read: each byte is picked by address
// modulo the pattern length. A read that starts in the middle of the pattern therefore expects its
// middle.
Bytes not_rom(std::uint32_t address, std::uint32_t length) {
    Bytes bytes(length);
    for (std::uint32_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(kNotRomFill[(address + i) % kNotRomFill.size()]);
    }
    return bytes;
}

// One row names a model, an image and a place in DUMP.ROM, and the function computes from the
// image the bytes that must appear there. When no command is sent, field_at and field are unused.
struct CartridgeCase {
    const char* what;
    const char* model;  // of the made-up image: sfc, gbx, pce (also for FC2/NES)
    std::uint32_t size;
    rom::SfcLayout layout;
    std::vector<std::string> options;   // besides --cartridge
    std::optional<std::uint16_t> word;  // a command sent first, with its field
    std::uint32_t field_at;
    std::uint32_t field;
    std::uint64_t dump_size;
    std::uint32_t offset;  // read of DUMP.ROM
    std::uint32_t length;
    std::function<Bytes(const Bytes& image)> expected;
};

// cartemu --cartridge FILE with the model --identity names: the volume's DUMP.ROM shows the
// image through that model's address space, as the options choose it.
TEST(CartemuCartridge, TheDumpFileFollowsTheModelsAddressSpace) {
    // For SFC the file shows 8 MiB of the address space, and the command's field picks the upper
    // half (1) or the lower (0). In the HiROM row, 0x800000 + 0x40FFC0 is address 0xC0FFC0, which
    // is image byte 0xFFC0. For the PCE the last 128 KiB of 384 begin at image byte 0x40000 and
    // appear at 0x80000. NES address 0xFFF0 less 0x8000 gives image byte 0x7FF0.
    const std::vector<CartridgeCase> cases = {
        {"SFC LoROM by default: bank 0x80 in the upper half",
         "sfc",
         256 * 1024,
         rom::SfcLayout::lorom,
         {"--identity", "SFC_PCB02_FW100"},
         0x040F,
         3,
         1,
         0x800000,
         0x008000,
         64,
         [](const Bytes& image) { return part(image, 0, 64); }},
        {"SFC HiROM: bank 0xC0, the header at 0xC0FFC0",
         "sfc",
         1024 * 1024,
         rom::SfcLayout::hirom,
         {"--identity", "SFC_PCB02_FW100", "--sfc-map", "hirom"},
         0x040F,
         3,
         1,
         0x800000,
         0x40FFC0,
         64,
         [](const Bytes& image) { return part(image, 0xFFC0, 64); }},
        {"SFC ExHiROM: the header at 0x40FFC0 of the lower half",
         "sfc",
         6 * 1024 * 1024,
         rom::SfcLayout::exhirom,
         {"--identity", "SFC_PCB02_FW100", "--sfc-map", "exhirom"},
         0x040F,
         3,
         0,
         0x800000,
         0x40FFC0,
         64,
         [](const Bytes& image) { return part(image, 0x40FFC0, 64); }},
        {"SFC: no ROM in work RAM",
         "sfc",
         256 * 1024,
         rom::SfcLayout::lorom,
         {"--identity", "SFC_PCB02_FW100"},
         0x040F,
         3,
         0,
         0x800000,
         0x7E0000,
         32,
         [](const Bytes&) { return not_rom(0x7E0000, 32); }},
        {"PCE 384 KiB: its 128 KiB part at 512 KiB",
         "pce",
         384 * 1024,
         rom::SfcLayout::lorom,
         {"--identity", "PCE_PCB02_FW100"},
         std::nullopt,
         0,
         0,
         1024 * 1024,
         0x80000,
         64,
         [](const Bytes& image) { return part(image, 0x40000, 64); }},
        {"NES: a 16 KiB PRG ROM at 0x8000 and again at 0xC000",
         "pce",
         128 * 1024,
         rom::SfcLayout::lorom,
         {"--identity", "NES_PCB02_FW100"},
         std::nullopt,
         0,
         0,
         0x10000,
         0xFFF0,
         16,
         [](const Bytes& image) { return part(image, 0x7FF0, 16); }},
        {"FC2: nothing of the cartridge below the PRG RAM's 0x6000",
         "pce",
         128 * 1024,
         rom::SfcLayout::lorom,
         {"--identity", "FC2_PCB02_FW100"},
         std::nullopt,
         0,
         0,
         0x10000,
         0x5FF0,
         16,
         [](const Bytes&) { return not_rom(0x5FF0, 16); }},
        {"GBX: --window bytes from the read address, then the fill",
         "gbx",
         64 * 1024,
         rom::SfcLayout::lorom,
         {"--identity", "GBX_PCB02_FW100", "--window", "48"},
         0x0603,
         4,
         0x4000,
         0x10000,
         0,
         64,
         [](const Bytes& image) {
             // The read command set address 0x4000, so offset 0 of the file shows image byte
             // 0x4000. The window gives 48 bytes, and the fill supplies the other 16 of the 64
             // that are read.
             Bytes bytes = part(image, 0x4000, 48);
             const std::string fill(kPastWindowFill);
             bytes.insert(bytes.end(), fill.begin(), fill.end());
             return bytes;
         }},
    };
    for (const CartridgeCase& c : cases) {
        SCOPED_TRACE(c.what);
        Folder folder;
        const Bytes image = made_up(c.model, c.size, c.layout);
        const fs::path rom = folder.path() / "rom.bin";
        std::ofstream(rom, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
        std::vector<std::string> words = c.options;
        words.insert(words.end(), {"--cartridge", rom.string(), "/m"});
        const ParseResult parsed = parse(words);
        ASSERT_EQ(parsed.outcome, ParseOutcome::run) << parsed.error;

        // Starts in application mode whatever the initial state says, since it is the application
        // that shows the cartridge.
        DeviceModel model(parsed.options.config, parsed.options.initial, Mode::application);
        VirtualClock clock;
        VolumeLog log((folder.path() / "log").string());
        DeviceVolume volume(model, clock, log, "");
        // The command must come before the file is looked at, because it selects what DUMP.ROM
        // shows.
        if (c.word) {
            CommandPacket packet = command_packet(*c.word);
            // Three bytes are enough for every field in the table, the largest being 0x4000. They
            // are written before the packet is sealed.
            put_le24(packet.data() + c.field_at, c.field);
            seal_packet(packet.data());
            std::uint64_t handle = 0;
            ASSERT_EQ(volume.open("/CMD.CMD", O_WRONLY | O_CREAT | O_TRUNC, handle), 0);
            ASSERT_EQ(volume.write(handle, 0, packet.data(), kPacketSize), int{kPacketSize});
            ASSERT_EQ(volume.flush(handle), 0);
            volume.release(handle);
        }
        VolumeEntry entry;
        ASSERT_EQ(volume.getattr("/DUMP.ROM", entry), 0);
        EXPECT_EQ(entry.size, c.dump_size);
        std::uint64_t handle = 0;
        ASSERT_EQ(volume.open("/DUMP.ROM", O_RDONLY, handle), 0);
        Bytes shown(c.length);
        // A short read fails here, so the comparison below is always over bytes the volume really
        // delivered.
        ASSERT_EQ(volume.read(handle, c.offset, shown.data(), c.length),
                  static_cast<int>(c.length));
        volume.release(handle);
        EXPECT_EQ(shown, c.expected(image));
    }
}

TEST(CartemuCartridge, FlakyReadsOnAModelWithoutReadCommandsFlipABitOfADumpFileRead) {
    Folder folder;
    const Bytes image = made_up("pce", 256 * 1024, rom::SfcLayout::lorom);
    const fs::path rom = folder.path() / "rom.pce";
    std::ofstream(rom, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    const ParseResult parsed = parse(
        {"--identity", "PCE_PCB02_FW100", "--cartridge", rom.string(), "--flaky-reads", "2", "/m"});
    ASSERT_EQ(parsed.outcome, ParseOutcome::run) << parsed.error;
    DeviceModel model(parsed.options.config, parsed.options.initial, Mode::application);
    VirtualClock clock;
    VolumeLog log((folder.path() / "log").string());
    DeviceVolume volume(model, clock, log, "");
    std::uint64_t handle = 0;
    ASSERT_EQ(volume.open("/DUMP.ROM", O_RDONLY, handle), 0);
    Bytes first(4096);
    Bytes second(4096);
    // Two reads of the same place through the same handle. With --flaky-reads 2 the first comes
    // out right and the second is damaged, so the count goes by reads and not by opens.
    ASSERT_EQ(volume.read(handle, 0, first.data(), 4096), 4096);
    ASSERT_EQ(volume.read(handle, 0, second.data(), 4096), 4096);
    volume.release(handle);
    EXPECT_EQ(first, part(image, 0, 4096));
    int bits = 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
        // XOR leaves a 1 for each bit that differs, and the sum over 4096 bytes must be exactly 1.
        // The first read equals the image, so the wrong bit is in the second. The cast is needed
        // because XOR of two bytes gives an int, and std::popcount accepts unsigned types only.
        bits += std::popcount(static_cast<unsigned>(first[i] ^ second[i]));
    }
    EXPECT_EQ(bits, 1);
}

}  // namespace
}  // namespace cartflash::emulator
