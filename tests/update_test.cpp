// The update tool end to end against the emulated device: every path of the main routine and
// the flash procedure, with the exact text and colour of each message.
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cartflash/update_tool.h"
#include "common/byte_order.h"
#include "device_fixture.h"
#include "expected_update.h"

namespace cartflash {
namespace {

using emulator::ConsoleWrite;
using emulator::EmulatedPlatform;
using emulator::Options;
using ::testing::ElementsAreArray;

// Each element stands for a single console write, so text and colour must match, and also how the
// output is split into writes.
ConsoleWrite plain(std::string text) {
    return {TextColour::plain, std::move(text)};
}
ConsoleWrite notice(std::string text) {
    return {TextColour::notice, std::move(text)};
}
ConsoleWrite error(std::string text) {
    return {TextColour::error, std::move(text)};
}

// The flash procedure prints the same kind of checksum in two cases: upper for the block 0 erase
// lines, lower in the block loop. Four digits and the terminator fit the buffer, since a 16-bit
// value never needs more; 0xAB gives "00AB" or "00ab".
std::string hex4(std::uint16_t value, bool upper) {
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), upper ? "%04X" : "%04x", value);
    return text.data();
}

const ConsoleWrite kPrompt = plain("press any key to exit.\n");

// What the device must hold after a complete update. It reads the global image when called, not
// the fixture's copy, so tests that also care about the image staying intact compare it with
// image_before_ separately.
std::vector<std::uint8_t> image_flash() {
    return std::vector<std::uint8_t>(FirmwareImage.begin(), FirmwareImage.end());
}

// Runs each test against an emulated device and guards the global FirmwareImage. The image is
// copied before the test and put back after it, so a test that left it changed could not upset the
// next one, and a test can assert that a run left it as it was.
class UpdateTest : public testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        image_before_ = FirmwareImage;
    }
    void TearDown() override {
        FirmwareImage = image_before_;
        DeviceTest::TearDown();
    }

    // Plugs in a device that differs from the default only in the identity it reports, for tests
    // of how that text is judged.
    EmulatedPlatform& plug_in_identity(const std::string& identity) {
        Options options;
        set_application_identity(options, identity);
        return plug_in(options);
    }

    // The lines of the flash procedure from "Start update firmware." up to its block loop,
    // for a device with the default serial whose flash holds `flash`.
    static std::vector<ConsoleWrite> flash_opening(const std::vector<std::uint8_t>& flash) {
        // The expected checksums are computed from the flash contents handed in, so a caller must
        // pass the contents from before the run. Block 0 appears twice: as it was found, and again
        // after its erase.
        const testing::ExpectedFlash expected = testing::expected_flash(flash);
        return {
            notice("Start update firmware.\n"),
            plain("SN:1A2B3C4D\n"),
            plain("Erase block 0 (" + hex4(expected.block0_before, true) + ").\n"),
            plain("Erase block 0 finished " + hex4(expected.block0_erased, true) + "\n"),
        };
    }

    // The block loop's lines for a device whose flash holds `flash`, when every write takes.
    static std::vector<ConsoleWrite> block_loop(const std::vector<std::uint8_t>& flash) {
        // A block that already matches yields one write, a rewritten block two: the line with its
        // old checksum, then the outcome. Tests that index into this list depend on that count.
        std::vector<ConsoleWrite> lines;
        for (const testing::ExpectedBlock& block : testing::expected_flash(flash).blocks) {
            const std::string name = "Update block " + std::to_string(block.block);
            if (!block.rewritten) {
                lines.push_back(notice(name + " success\r"));
                continue;
            }
            // The old checksum is in lower case here, unlike in the erase lines. The outcome is a
            // write of its own, because its colour differs and because a failure replaces just
            // that second write.
            lines.push_back(plain(name + " (" + hex4(block.before, false) + ")\r"));
            lines.push_back(notice(": success"));
        }
        return lines;
    }

    static std::vector<std::string> sleeps(const EmulatedPlatform& device) {
        std::vector<std::string> found;
        for (const std::string& call : device.calls()) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The whole entry is kept, which lets callers check the duration as well as the
            // number of waits.
            if (call.rfind("sleep ", 0) == 0) {
                found.push_back(call);
            }
        }
        return found;
    }

    std::array<std::uint8_t, kFirmwareSize> image_before_{};
};

// Concatenates the parts in order, so that an expected transcript can mix the helpers' lists with
// lines written out in braces.
std::vector<ConsoleWrite> joined(std::initializer_list<std::vector<ConsoleWrite>> parts) {
    std::vector<ConsoleWrite> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The longest path: a device running application 312 is sent to its bootloader, rewritten block by
// block and rebooted into 313. Messages, command words, waits and final state are each checked in
// full.
TEST_F(UpdateTest, ApplicationFirmware312IsHandedOverAndRewritten) {
    EmulatedPlatform& device = plug_in();
    // A copy, because the run overwrites the device's flash while the expected messages quote the
    // checksums of the old contents.
    const std::vector<std::uint8_t> old_flash = device.flash();

    EXPECT_EQ(run_update(), 0);

    const std::vector<ConsoleWrite> expected = joined({
        {plain("Init N64_PCB20_FW312 OK\n"), plain("Current firmware ver is : 312\n"),
         notice("Try to reboot device to bootloader\n"), plain("Please wait......\n")},
        flash_opening(old_flash),
        block_loop(old_flash),
        {notice("\nUpdate firmware success.\n"), kPrompt},
    });
    EXPECT_THAT(device.console(), ElementsAreArray(expected));

    // The protocol: setup, handover, then per block checksum, erase, write, checksum.
    std::vector<std::uint16_t> words = {0x0110, 0x07F0, 0xFFF0, 0x0AF0,
                                        0x04F0, 0xE2F0, 0xE0F0, 0xE2F0};
    // Seven words for each block: checksum, erase, four writes, checksum. With 30 blocks that
    // makes 210 words between the eight opening ones and the closing two. It holds only because
    // the old flash differs from the image in every block.
    for (std::uint32_t block = 0; block < kFlashBlockCount; ++block) {
        words.insert(words.end(), {0xE2F0, 0xE0F0, 0xE4F0, 0xE4F0, 0xE4F0, 0xE4F0, 0xE2F0});
    }
    // The boot flag command comes again, this time to clear it, and then the second reboot, which
    // starts the new application.
    words.insert(words.end(), {0x07F0, 0xFFF0});
    EXPECT_EQ(device.command_words(), words);
    EXPECT_EQ(device.bad_packets(), 0u);

    std::vector<std::string> waits = {"sleep 5000"};
    waits.insert(waits.end(), kFlashBlockCount, "sleep 300");
    EXPECT_EQ(sleeps(device), waits);

    EXPECT_EQ(device.flash(), image_flash());
    EXPECT_EQ(FirmwareImage, image_before_);
    // The device is still away just after the reboot, so mode and identity would be read too early
    // without this wait. It stands after the check of the tool's own sleeps, where it can't be
    // counted among them.
    device.sleep_ms(5000);  // let the final reboot finish
    EXPECT_EQ(device.mode(), emulator::Mode::application);
    EXPECT_EQ(device.identity(), "N64_PCB20_FW313");
    EXPECT_EQ(std::count(device.calls().begin(), device.calls().end(), "input"), 1);
}

TEST_F(UpdateTest, ABootloaderWithErasedFlashGetsEveryBlock) {
    const std::vector<std::uint8_t> erased(emulator::kFlashSize, 0xFF);
    EmulatedPlatform& device = plug_in(in_bootloader(erased));

    EXPECT_EQ(run_update(), 0);

    const std::vector<ConsoleWrite> expected = joined({
        flash_opening(erased),
        block_loop(erased),
        {notice("\nUpdate firmware success.\n"), kPrompt},
    });
    EXPECT_THAT(device.console(), ElementsAreArray(expected));
    EXPECT_EQ(device.flash(), image_flash());
    EXPECT_EQ(sleeps(device).size(), kFlashBlockCount);  // no handover wait
}

// Block 0 is erased at the start of the procedure whatever it holds, so it has to be written back
// even when the flash already equals the image. The other blocks pass on their first checksum and
// are not written.
TEST_F(UpdateTest, OnlyBlockZeroIsRewrittenWhenTheRestMatches) {
    EmulatedPlatform& device = plug_in(in_bootloader(image_flash()));

    EXPECT_EQ(run_update(), 0);

    const std::vector<ConsoleWrite> expected = joined({
        flash_opening(image_flash()),
        block_loop(image_flash()),
        {notice("\nUpdate firmware success.\n"), kPrompt},
    });
    EXPECT_THAT(device.console(), ElementsAreArray(expected));
    for (std::uint32_t block = 1; block < kFlashBlockCount; ++block) {
        EXPECT_EQ(device.block_writes(block), 0u) << block;
    }
    EXPECT_EQ(device.block_writes(0), 1u);
    EXPECT_EQ(device.flash(), image_flash());
}

// One block fails its check after being written. The loop still goes on to the remaining blocks,
// and the run ends by erasing block 0 again, so the device is not left with a bootable-looking but
// incomplete image.
TEST_F(UpdateTest, ABlockThatNeverVerifiesFailsTheUpdateAndLeavesBlockZeroErased) {
    const std::vector<std::uint8_t> erased(emulator::kFlashSize, 0xFF);
    EmulatedPlatform& device = plug_in(in_bootloader(erased));
    device.device_faults().block_never_verifies = 12;

    EXPECT_EQ(run_update(), 0);

    std::vector<ConsoleWrite> loop = block_loop(erased);
    // Blocks run from 29 down to 0 and each takes two writes here, as the erased flash matches
    // nowhere. Blocks 29 to 13 fill entries 0 to 33, block 12's checksum line is 34, and its
    // outcome is 35.
    const std::size_t at = 2 * (kFlashBlockCount - 1 - 12) + 1;  // block 12's ": success"
    loop[at] = error("\nUpdate block 12 failure\n");
    const std::vector<ConsoleWrite> expected = joined({
        flash_opening(erased),
        loop,
        {error("\nUpdate firmware failure.try again\n"), kPrompt},
    });
    EXPECT_THAT(device.console(), ElementsAreArray(expected));

    // No retry within the run, block 0 erased last, neither boot flag nor reboot sent.
    EXPECT_EQ(device.block_writes(12), 1u);
    const std::vector<std::uint16_t> words = device.command_words();
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.back(), 0xE0F0);
    // The erase packet carries its address in little-endian order from byte 3; the flash base is
    // where block 0 starts, which shows that the last erase was of that block.
    EXPECT_EQ(get_le32(device.commands().back().packet.data() + 3), kFlashBase);
    // The run began in the bootloader, so there is no handover reboot to allow for and the count
    // must be zero.
    EXPECT_EQ(std::count(words.begin(), words.end(), 0xFFF0), 0);
    EXPECT_EQ(device.block_erases(0), 3u);  // at the start, before its rewrite, at the end
    EXPECT_TRUE(std::all_of(device.flash().begin(), device.flash().begin() + kFlashBlockSize,
                            [](std::uint8_t byte) { return byte == 0xFF; }));
    EXPECT_EQ(FirmwareImage, image_before_);

    // A second run rewrites only what still differs: block 0 and the faulty block.
    device.device_faults().block_never_verifies.reset();
    // The console keeps the first run's writes, so the second run's are counted from this point
    // on.
    const std::size_t mark = device.console().size();
    run_update();
    std::uint32_t rewrites = 0;
    for (std::size_t i = mark; i < device.console().size(); ++i) {
        rewrites += device.console()[i].text == ": success" ? 1 : 0;
    }
    // Block 0 was left erased by the failed run, and block 12 never verified. The other 28 blocks
    // match by checksum and are passed over.
    EXPECT_EQ(rewrites, 2u);
    EXPECT_EQ(device.flash(), image_flash());
}

TEST_F(UpdateTest, AFailedChecksumReadNeverCountsAsAMatch) {
    // A table entry of 0 must not be taken for the 0 that a failed read would yield.
    EmulatedPlatform& device = plug_in(in_bootloader(image_flash()));
    // The read fault is tied to this block's address, so it hits both the first checksum and the
    // one after the rewrite, while the other blocks read normally.
    const std::uint32_t block = 7;
    device.faults.checksum_read_fails_at = kFlashBase + block * kFlashBlockSize;
    std::array<std::uint16_t, kFlashBlockCount> checksums = BlockChecksumTable;
    checksums[block] = 0;
    // flash_firmware is called directly, without the scan in run_update that would find the drive,
    // so the drive has to be set by hand. The emulated device answers on E.
    DeviceDrive = 'E';

    flash_firmware(FirmwareImage, checksums);

    const auto& console = device.console();
    // Finds the first write with this exact text and ignores its colour; the end iterator means it
    // was never printed.
    const auto line = [&](const std::string& text) {
        return std::find_if(console.begin(), console.end(),
                            [&](const ConsoleWrite& w) { return w.text == text; });
    };
    // This line would mean that the failed read had been taken for a match with the zeroed table
    // entry.
    EXPECT_EQ(line("Update block 7 success\r"), console.end());
    // The failed read shows up as 0000 in the message, yet the block is rewritten. The check after
    // the write fails at the same address, so the next write is the failure and not ": success".
    const auto rewrite = line("Update block 7 (0000)\r");
    ASSERT_NE(rewrite, console.end());
    EXPECT_EQ(*(rewrite + 1), error("\nUpdate block 7 failure\n"));
    EXPECT_EQ(console.back(), error("\nUpdate firmware failure.try again\n"));
    EXPECT_EQ(FirmwareImage, image_before_);
}

// One reported identity and what the tool makes of it. Only the start of the console is compared,
// because a device that is handed over goes on to print the whole update.
struct GateCase {
    const char* identity;
    std::vector<ConsoleWrite> opening;  // the run's first lines
    bool handed_over;
};

TEST_F(UpdateTest, TheIdentityAndVersionDecide) {
    // The version is read as a number from its digits. "3130" is 3130, which is above 313 and
    // needs no update; "31x" stops at the x and gives 31, which is below 313, so the update goes
    // ahead. PCB03 devices get no "Init" line, but their version is judged in the same way.
    const std::vector<GateCase> cases = {
        {"N64_PCB20_FW299",
         {plain("Init N64_PCB20_FW299 OK\n"), plain("Device N64_PCB20_FW299 not support\n"),
          kPrompt},
         false},
        {"N64_PCB20_FW313",
         {plain("Init N64_PCB20_FW313 OK\n"), plain("Firmware not need update 313\n"), kPrompt},
         false},
        {"N64_PCB20_FW3130",
         {plain("Init N64_PCB20_FW3130 OK\n"), plain("Firmware not need update 3130\n"), kPrompt},
         false},
        {"N64_PCB03_FW313", {plain("Firmware not need update 313\n"), kPrompt}, false},
        {"N64_PCB03_FW312",
         {plain("Current firmware ver is : 312\n"), notice("Try to reboot device to bootloader\n"),
          plain("Please wait......\n"), notice("Start update firmware.\n")},
         true},
        {"N64_PCB20_FW31x",
         {plain("Init N64_PCB20_FW31x OK\n"), plain("Current firmware ver is : 31\n")},
         true},
        {"NES_PCB02_FW100",
         {plain("Init NES_PCB02_FW100 OK\n"), plain("Device NES_PCB02_FW100 not support\n"),
          kPrompt},
         false},
        // Identity bytes are data, never a format, and reach the console only escaped.
        {"%s%n%x%d%%", {plain("Device %s%n%x%d%% not support\n"), kPrompt}, false},
        {"\x01\x7F\xFF\x1B[31mABCDEFGH",
         {plain("Device \\x01\\x7F\\xFF\\x1B[31mABCDEFGH not support\n"), kPrompt},
         false},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.identity);
        // SetUp runs once for the whole test, not once for each case, so the records that the
        // previous run left in the process are cleared here.
        reset_process_records();
        EmulatedPlatform& device = plug_in_identity(c.identity);
        EXPECT_EQ(run_update(), 0);
        // Must be fatal: with fewer writes than expected, the iterator range below would run past
        // the end of the console.
        ASSERT_GE(device.console().size(), c.opening.size());
        const std::vector<ConsoleWrite> opening(
            device.console().begin(),
            device.console().begin() + static_cast<std::ptrdiff_t>(c.opening.size()));
        EXPECT_THAT(opening, ElementsAreArray(c.opening));
        // Tested as more than zero, since an update that runs to its end reboots the device a
        // second time after the handover.
        EXPECT_EQ(device.reboots() > 0, c.handed_over);
        EXPECT_EQ(device.console().back(), kPrompt);
    }
}

TEST_F(UpdateTest, NoDeviceAtAll) {
    EmulatedPlatform& device = plug_in();
    device.faults.status_unopenable = true;
    EXPECT_EQ(run_update(), 0);
    // The two spaces are right: with no status file to read, the identity printed between them is
    // empty.
    EXPECT_THAT(device.console(), ElementsAreArray({plain("Device  not support\n"), kPrompt}));
    EXPECT_TRUE(device.commands().empty());
}

// A fault and the messages it must end with. The fault is injected through a plain function
// pointer, so the lambdas in the table can't capture anything.
struct FailureCase {
    const char* name;
    bool bootloader;
    void (*inject)(EmulatedPlatform&);
    std::vector<ConsoleWrite> closing;  // the last lines of the run
};

// Each fault here strikes before the first erase, so the flash must come out unchanged, whichever
// mode the device started in. run_update returns 0 for failures too, so only the messages tell
// them apart.
TEST_F(UpdateTest, EveryFailureEndsAtThePromptWithItsMessage) {
    const std::vector<FailureCase> cases = {
        {"boot flag not sent",
         false,
         [](EmulatedPlatform& d) { d.faults.send_fails_on = 0x07F0; },
         {plain("Please wait......\n"), error("set bootloader error.\n"), kPrompt}},
        {"reboot not sent",
         false,
         [](EmulatedPlatform& d) { d.faults.send_fails_on = 0xFFF0; },
         {plain("Please wait......\n"), error("set reboot error.\n"), kPrompt}},
        // Sends 2 and 3: the boot flag and the reboot, each lost at its flush.
        {"boot flag written but never flushed to the device",
         false,
         [](EmulatedPlatform& d) { d.faults.flush_fails_at = 2; },
         {plain("Please wait......\n"), error("set bootloader error.\n"), kPrompt}},
        {"reboot written but never flushed to the device",
         false,
         [](EmulatedPlatform& d) { d.faults.flush_fails_at = 3; },
         {plain("Please wait......\n"), error("set reboot error.\n"), kPrompt}},
        {"device gone after reboot",
         false,
         [](EmulatedPlatform& d) { d.device_faults().stays_away_after_reboot = true; },
         {notice("Start update firmware.\n"), error("update init error.\n"), kPrompt}},
        {"update start not sent",
         true,
         [](EmulatedPlatform& d) { d.faults.send_fails_on = 0x0AF0; },
         {notice("Start update firmware.\n"), error("update init error.\n"), kPrompt}},
        {"serial not read",
         true,
         [](EmulatedPlatform& d) { d.faults.send_fails_on = 0x04F0; },
         {notice("Start update firmware.\n"), error("read serial number error.\n"), kPrompt}},
        // From a bootloader the boot flag goes up first; without it nothing is erased.
        {"boot flag not sent from the bootloader",
         true,
         [](EmulatedPlatform& d) { d.faults.send_fails_on = 0x07F0; },
         {error("set bootloader error.\n"), kPrompt}},
        {"no command file",
         true,
         [](EmulatedPlatform& d) { d.faults.create_fails = true; },
         {error("set bootloader error.\n"), kPrompt}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_process_records();
        EmulatedPlatform& device = c.bootloader ? plug_in(in_bootloader()) : plug_in();
        // Copied before the fault is set and the run starts, to compare against afterwards.
        const std::vector<std::uint8_t> flash_before = device.flash();
        c.inject(device);

        EXPECT_EQ(run_update(), 0);

        const auto& console = device.console();
        ASSERT_GE(console.size(), c.closing.size());
        // Takes the last writes of the run, as many as the case lists; what came before them
        // differs with the starting mode.
        const std::vector<ConsoleWrite> closing(
            console.end() - static_cast<std::ptrdiff_t>(c.closing.size()), console.end());
        EXPECT_THAT(closing, ElementsAreArray(c.closing));
        EXPECT_EQ(device.flash(), flash_before);  // nothing erased
        EXPECT_EQ(FirmwareImage, image_before_);
    }
}

TEST_F(UpdateTest, ADeviceUnpluggedDuringTheBlockLoopFailsEveryBlockLeft) {
    const std::vector<std::uint8_t> erased(emulator::kFlashSize, 0xFF);
    EmulatedPlatform& device = plug_in(in_bootloader(erased));
    // Gone once block 29 is done: boot flag, update start, serial, the block 0 erase with its
    // two checksums, block 29's seven commands, then block 28's first checksum command.
    device.device_faults().power_lost_after = 1 + 5 + 7 + 1;

    EXPECT_EQ(run_update(), 0);

    const auto& console = device.console();
    // The budget is 1 + 5 + 7 + 1 = 14 commands, which covers block 29 in full, so that block
    // alone can report success.
    EXPECT_EQ(std::count(console.begin(), console.end(), notice(": success")), 1);
    // Blocks 28 down to 0 each fail exactly once: the loop neither stops at the first failure nor
    // tries a block again.
    for (std::uint32_t block = 0; block < kFlashBlockCount - 1; ++block) {
        const std::string failure = "\nUpdate block " + std::to_string(block) + " failure\n";
        EXPECT_EQ(std::count(console.begin(), console.end(), error(failure)), 1) << block;
    }
    ASSERT_GE(console.size(), 2u);
    EXPECT_EQ(console[console.size() - 2], error("\nUpdate firmware failure.try again\n"));
    EXPECT_EQ(console.back(), kPrompt);
    EXPECT_EQ(FirmwareImage, image_before_);
}

// ---- One update at a time ------------------------------------------------------------------

const ConsoleWrite kAnotherUpdate = error(
    "Another cartflash or cartdump is using the reader: wait for it to finish, then start "
    "this one again.\n");
// For a lock that could not be taken at all, as opposed to one held by another process. The run is
// refused in both cases, but only the other message tells the user to wait.
const ConsoleWrite kNoLock = error(
    "Can't tell whether another update is running (the device lock can't be taken): nothing "
    "was sent.\n");

// Calls that reach a drive or a device file.
std::vector<std::string> drive_calls(const EmulatedPlatform& device) {
    std::vector<std::string> found;
    for (const std::string& call : device.calls()) {
        for (const char* kind : {"present", "removable", "open", "create", "write"}) {
            // None of these words is the start of another, so a call is added once at most. Lock,
            // sleep and key input calls are left out.
            if (call.rfind(kind, 0) == 0) {
                found.push_back(call);
            }
        }
    }
    return found;
}

// Covers both ways of not getting the lock. The refusal must come before the drive scan, and the
// run still waits for a key, so the user can read the line before the window closes.
TEST_F(UpdateTest, WithoutTheDeviceLockNothingIsSentAndOneRedLineSaysWhy) {
    const struct {
        LockOutcome refused;
        ConsoleWrite says;
    } cases[] = {{LockOutcome::busy, kAnotherUpdate}, {LockOutcome::failed, kNoLock}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says.text);
        reset_process_records();
        EmulatedPlatform& device = plug_in();
        device.faults.lock_refused = c.refused;

        EXPECT_EQ(run_update(), 0);

        EXPECT_THAT(device.console(), ElementsAreArray({c.says, kPrompt}));
        EXPECT_TRUE(device.commands().empty());
        EXPECT_THAT(drive_calls(device), ::testing::IsEmpty()) << "not even the scan";
        EXPECT_EQ(std::count(device.calls().begin(), device.calls().end(), "input"), 1);
    }
}

// Two hosts that share one lock record stand for two processes of one machine.
TEST_F(UpdateTest, ASecondProcessIsRefusedWhileTheFirstHoldsTheLock) {
    emulator::HostLock machine;
    EmulatedPlatform& first = plug_in();
    first.share_lock(machine);
    EmulatedPlatform second;
    second.share_lock(machine);
    {
        // Taken on the first host, which is the current one at this point. At the closing brace
        // the objects go in reverse order, so the second host stops being current before this lock
        // is given back.
        const DeviceLock held;  // the first process, somewhere in its update
        ASSERT_TRUE(held.held());
        const ScopedPlatform other(second);
        EXPECT_EQ(run_update(), 0);
        EXPECT_THAT(second.console(), ElementsAreArray({kAnotherUpdate, kPrompt}));
        EXPECT_TRUE(second.commands().empty());
    }
    // Once the first has given it back, the second updates.
    reset_process_records();
    const ScopedPlatform other(second);
    EXPECT_EQ(run_update(), 0);
    // Only the last write is compared, since this console still holds the lines of the refused
    // run.
    EXPECT_EQ(second.console().back(), kPrompt);
    EXPECT_EQ(second.flash(), image_flash());
    EXPECT_FALSE(second.holds_lock());
}

TEST_F(UpdateTest, TheLockIsHeldFromBeforeTheScanUntilThePromptAcrossTheHandover) {
    EmulatedPlatform& device = plug_in();
    EXPECT_EQ(run_update(), 0);
    EXPECT_EQ(device.flash(), image_flash());
    const std::vector<std::string>& calls = device.calls();
    // Gives the index of the first matching call, or the number of calls if there is none, so a
    // missing call on the left of a comparison makes it fail.
    const auto at = [&](const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "lock");
    // A single lock and a single unlock: the lock is not dropped and taken again while the device
    // reboots, when another process could slip in.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "lock"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "unlock"), 1);
    // Each command goes out by creating this file, so searching from the back finds the last send,
    // which is the final reboot.
    const auto last_send = std::find(calls.rbegin(), calls.rend(), "create E:\\CMD.CMD");
    ASSERT_NE(last_send, calls.rend());
    // Turns the reverse position into a normal index. With 10 calls and the last create at index
    // 6, the search stops 3 steps in, rend is 7 steps further, and 7 - 1 gives 6.
    EXPECT_LT(calls.rend() - last_send - 1, at("unlock")) << "the reboot is sent while held";
    EXPECT_LT(at("sleep 5000"), at("unlock"));
    EXPECT_LT(at("unlock"), at("input")) << "given back before the prompt waits";
    EXPECT_FALSE(device.holds_lock());
}

TEST_F(UpdateTest, TheBootFlagFailureStopsBeforeTheReboot) {
    EmulatedPlatform& device = plug_in();
    device.faults.send_fails_on = 0x07F0;
    run_update();
    EXPECT_EQ(device.reboots(), 0u);
    // Not even the 5000 ms handover wait: the run gives up as soon as the flag can't be sent.
    EXPECT_TRUE(sleeps(device).empty());
}

// A bootloader entered by hand may hold its boot flag clear; the flag goes up before block 0 is
// erased, so that a cut anywhere after it lands back in the bootloader. The handover already
// set it: the application path sends no second one.
TEST_F(UpdateTest, TheBootFlagIsUpBeforeBlock0IsErasedOnEitherPath) {
    const struct {
        const char* name;
        Options options;
        std::vector<std::uint16_t> opening;  // the commands up to the first erase
    } cases[] = {
        {"from a bootloader",
         in_bootloader(),
         {kCmdSetBootFlag, kCmdBeginUpdate, kCmdReadSerial, kCmdBlockChecksum, kCmdEraseBlock}},
        {"from application 312",
         Options{},
         {kCmdSetupN64, kCmdSetBootFlag, kCmdReboot, kCmdBeginUpdate, kCmdReadSerial,
          kCmdBlockChecksum, kCmdEraseBlock}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_process_records();
        EmulatedPlatform& device = plug_in(c.options);
        // Both cases start with the flag clear, so a flag that is set during the run was set by
        // the tool.
        EXPECT_FALSE(device.boot_flag());
        EXPECT_EQ(run_update(), 0);
        const std::vector<std::uint16_t> words = device.command_words();
        ASSERT_GE(words.size(), c.opening.size());
        EXPECT_EQ(std::vector<std::uint16_t>(words.begin(), words.begin() + c.opening.size()),
                  c.opening);
        // The first such command matters here; the same word is sent once more at the end of the
        // update, to clear the flag.
        const auto flag = std::find_if(device.commands().begin(), device.commands().end(),
                                       [](const emulator::ReceivedCommand& command) {
                                           return command.word == kCmdSetBootFlag;
                                       });
        ASSERT_NE(flag, device.commands().end());
        EXPECT_EQ(flag->packet[kBootFlagField], 1) << "the flag set, not cleared";
        // The update then ends as always: the image in flash and the flag cleared.
        EXPECT_EQ(device.flash(), image_flash());
        EXPECT_FALSE(device.boot_flag());
    }
}

// A build with the development payload flashes only where the environment says
// CARTFLASH_DEVELOPMENT_PAYLOAD=1; elsewhere it says what it is and touches no drive at all.
TEST_F(UpdateTest, TheDevelopmentPayloadFlashesOnlyWhereTheEnvironmentAllowsIt) {
    // FirmwareIsDevelopmentPayload is a property of the build, so in a build with the real
    // firmware there is nothing to test and the cases below would not apply.
    if (!FirmwareIsDevelopmentPayload) {
        GTEST_SKIP() << "a build with the real firmware reads no switch";
    }
    const struct {
        const char* name;
        std::optional<std::string> value;
        bool flashes;
    } cases[] = {
        {"allowed", "1", true},
        {"not set", std::nullopt, false},
        {"set to something else", "yes", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_process_records();
        EmulatedPlatform& device = plug_in(in_bootloader());
        // Starts from an empty environment, so the case alone decides. An absent value leaves the
        // variable unset, which is a different case from setting it to an empty text.
        device.environment.clear();
        if (c.value) {
            device.environment["CARTFLASH_DEVELOPMENT_PAYLOAD"] = *c.value;
        }
        EXPECT_EQ(run_update(), 0);
        if (c.flashes) {
            EXPECT_EQ(device.flash(), image_flash());
            continue;
        }
        // The refusal comes even before the device lock: the call list below has no "lock" in it.
        EXPECT_THAT(device.console(),
                    ElementsAreArray({error("This cartflash carries the development payload, not "
                                            "the device's firmware: it flashes only the emulated "
                                            "device, with CARTFLASH_DEVELOPMENT_PAYLOAD=1 set.\n"),
                                      kPrompt}));
        // Not a drive looked at: only the prompt's key was read.
        EXPECT_THAT(device.calls(), ElementsAreArray({"input"}));
        EXPECT_TRUE(device.commands().empty());
    }
}

// The arguments answered without a device; the text itself is checked end to end.
TEST_F(UpdateTest, ArgumentsAreAnsweredWithoutTouchingADevice) {
    // No status means that the run should go on to the update, 0 that the question was answered, 2
    // that the arguments were refused. The first of --help and -V decides what is printed, but a
    // later unknown argument still refuses the whole line, as "--help --force" shows.
    const struct {
        std::vector<const char*> arguments;
        std::optional<int> status;
        const char* out_begins;
        const char* record_path = "";  // what --record gives
    } cases[] = {
        {{}, std::nullopt, ""},
        {{"--record", "report.jsonl"}, std::nullopt, "", "report.jsonl"},
        {{"--record=report.jsonl"}, std::nullopt, "", "report.jsonl"},
        {{"--record", "report.jsonl", "--help"}, 0, "usage: cartflash"},
        {{"--record"}, 2, ""},
        {{"--record="}, 2, ""},
        {{"--record", "a", "--record", "b"}, 2, ""},
        {{"--help"}, 0, "usage: cartflash"},
        {{"-h"}, 0, "usage: cartflash"},
        {{"/?"}, 0, "usage: cartflash"},
        {{"--version"}, 0, "cartflash 1."},
        {{"-V", "--help"}, 0, "cartflash 1."},
        {{"--help", "-V"}, 0, "usage: cartflash"},
        {{"help"}, 2, ""},
        {{"-v"}, 2, ""},
        {{"--help", "--force"}, 2, ""},
        {{""}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "none" : c.arguments.front());
        EmulatedPlatform& device = plug_in(in_bootloader());
        std::string record_path;
        EXPECT_EQ(answer_command_line(c.arguments, record_path), c.status);
        // A record path is expected back only where the run goes on; a line that was answered or
        // refused has no run to record, even if it named a path.
        EXPECT_EQ(record_path, c.status ? "" : c.record_path);
        EXPECT_TRUE(device.console_text().starts_with(c.out_begins)) << device.console_text();
        EXPECT_TRUE(device.calls().empty()) << "no drive looked at, no prompt";
        EXPECT_TRUE(device.commands().empty());
    }
}

}  // namespace
}  // namespace cartflash
