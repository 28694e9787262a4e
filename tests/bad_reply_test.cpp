// Bad replies and a misbehaving device, at every point of an update from application 312: the
// status file missing, empty, short or unreadable at each reply read, a send whose write or
// whose flush fails at each command, a device that does not come back from its reboot or comes back
// late, and identities of arbitrary bytes. Whatever happens, the run ends with its message and the
// exit prompt, the image in memory is as built, what the tool says is true of the device, and the
// device can still be updated by running the tool again.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cartflash/update_tool.h"
#include "device/device_link.h"
#include "emulator/emulated_platform.h"
#include "powercut/fault_host.h"

namespace cartflash {
namespace {

using emulator::ConsoleWrite;
using emulator::EmulatedPlatform;
using emulator::Mode;
using emulator::Options;
using powercut::FaultHost;
using powercut::RunFaults;
using powercut::StatusFault;

constexpr const char* kSuccess = "\nUpdate firmware success.\n";
constexpr const char* kFailure = "\nUpdate firmware failure.try again\n";
constexpr const char* kPrompt = "press any key to exit.\n";
constexpr const char* kNewApplication = "N64_PCB20_FW313";
constexpr int kRandomIdentities = 400;
// Longest a run may take on the virtual clock: the handover wait and one settle per block.
constexpr std::uint64_t kLongestRunMs = kHandoverDelayMs + kFlashBlockCount * kEraseSettleMs;

bool flash_holds_image(const EmulatedPlatform& device) {
    return std::equal(device.flash().begin(), device.flash().end(), FirmwareImageAsBuilt.begin(),
                      FirmwareImageAsBuilt.end());
}

bool has_line(const std::vector<ConsoleWrite>& console, std::size_t from, const char* text) {
    return std::any_of(console.begin() + static_cast<std::ptrdiff_t>(from), console.end(),
                       [&](const ConsoleWrite& write) { return write.text == text; });
}

// How a send fails: its write, or the close that would flush it to the device.
struct SendFailure {
    const char* name;
    std::optional<std::uint32_t> RunFaults::*at;
};
const SendFailure kSendFailures[] = {{"write", &RunFaults::send_fails_at},
                                     {"flush", &RunFaults::flush_fails_at}};

// Faults with send number `send` failing as `how` says.
RunFaults failing_send(const SendFailure& how, std::uint32_t send) {
    RunFaults faults;
    faults.*how.at = send;
    return faults;
}

class BadReplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FirmwareIsDevelopmentPayload) {
            GTEST_SKIP() << "the emulated device takes only the development payload";
        }
    }
    void TearDown() override { reset_process_records(); }

    // One run of the program in a fresh process against `device` behind `host`, with
    // `faults`; checks what every run must end with. Result: where its console lines start.
    static std::size_t run_once(EmulatedPlatform& device, FaultHost& host,
                                const RunFaults& faults) {
        reset_process_records();
        const std::size_t mark = device.console().size();
        const std::uint64_t started = device.now_ms();
        host.start_run(faults);
        EXPECT_EQ(run_update(), 0);
        EXPECT_FALSE(device.console().empty());
        if (!device.console().empty()) {
            EXPECT_EQ(device.console().back().text, kPrompt);
        }
        EXPECT_EQ(FirmwareImage, FirmwareImageAsBuilt) << "the image in memory was left masked";
        EXPECT_LE(device.now_ms() - started, kLongestRunMs);
        return mark;
    }

    // What the tool said must be true of the device once any reboot is over: success means the
    // device runs application 313 from the image; anything else leaves it in its bootloader or
    // in the application it had, never in an application from another flash. Then a run
    // without the fault updates it.
    static void expect_truthful_and_recoverable(EmulatedPlatform& device, FaultHost& host,
                                                std::size_t mark,
                                                const std::vector<std::uint8_t>& old_flash) {
        const auto& console = device.console();
        const auto success =
            std::find_if(console.begin() + static_cast<std::ptrdiff_t>(mark), console.end(),
                         [](const ConsoleWrite& write) { return write.text == kSuccess; });
        const bool error_after = std::any_of(success, console.end(), [](const ConsoleWrite& w) {
            return w.colour == TextColour::error;
        });
        device.sleep_ms(device.model().config().reboot_ms);
        if (success != console.end()) {
            EXPECT_TRUE(flash_holds_image(device)) << "a false success";
            if (!error_after) {
                EXPECT_EQ(device.mode(), Mode::application)
                    << "success, yet the device stays in its bootloader and nothing said so";
            }
        }
        if (device.mode() == Mode::application) {
            EXPECT_TRUE(flash_holds_image(device) || device.flash() == old_flash)
                << "an application starts from flash that is not the image";
        }
        if (!device.model().powered()) {
            device.power_on();
        }
        const std::size_t again = run_once(device, host, {});
        device.sleep_ms(device.model().config().reboot_ms);
        EXPECT_TRUE(has_line(device.console(), again, kSuccess) ||
                    has_line(device.console(), again, "Firmware not need update 313\n"));
        EXPECT_TRUE(flash_holds_image(device));
        EXPECT_EQ(device.mode(), Mode::application);
        EXPECT_EQ(device.identity(), kNewApplication);
    }

    // The sends and status reads of an update from application 312 without faults.
    static std::pair<std::uint32_t, std::uint32_t> clean_counts() {
        EmulatedPlatform device{Options{}};
        FaultHost host(device);
        const ScopedPlatform choice(host);
        run_once(device, host, {});
        return {host.sends(), host.status_reads()};
    }
};

TEST_F(BadReplyTest, ABadStatusFileAtAnyReplyEndsTruthfullyAndTheNextRunUpdates) {
    const auto [sends, reads] = clean_counts();
    ASSERT_EQ(reads, 1u + 1u + 2u + 2u * kFlashBlockCount);  // identity, serial, checksums
    const struct {
        StatusFault fault;
        const char* name;
    } kinds[] = {{StatusFault::missing, "missing"},
                 {StatusFault::empty, "empty"},
                 {StatusFault::short_read, "one byte long"},
                 {StatusFault::unreadable, "unreadable"}};
    for (const auto& kind : kinds) {
        for (std::uint32_t read = 1; read <= reads; ++read) {
            SCOPED_TRACE(std::string("status file ") + kind.name + " at reply read " +
                         std::to_string(read));
            EmulatedPlatform device{Options{}};
            const std::vector<std::uint8_t> old_flash = device.flash();
            FaultHost host(device);
            const ScopedPlatform choice(host);
            RunFaults faults;
            faults.status_fault_at = read;
            faults.status_fault = kind.fault;
            const std::size_t mark = run_once(device, host, faults);
            if (read == 1) {  // the identity: no device is recognised, nothing is sent
                EXPECT_TRUE(has_line(device.console(), mark, "Device  not support\n") ||
                            has_line(device.console(), mark, "Device N not support\n"));
                EXPECT_TRUE(device.commands().empty());
            }
            expect_truthful_and_recoverable(device, host, mark, old_flash);
        }
    }
}

TEST_F(BadReplyTest, ASendThatFailsAtAnyCommandEndsTruthfullyAndTheNextRunUpdates) {
    const auto [sends, reads] = clean_counts();
    ASSERT_EQ(sends, 3u + 5u + 4u * kFlashBlockCount + 2u);  // a block write is one send
    for (const SendFailure& how : kSendFailures) {
        for (std::uint32_t send = 1; send <= sends; ++send) {
            SCOPED_TRACE("the " + std::string(how.name) + " of send " + std::to_string(send) +
                         " fails");
            EmulatedPlatform device{Options{}};
            const std::vector<std::uint8_t> old_flash = device.flash();
            FaultHost host(device);
            const ScopedPlatform choice(host);
            const std::size_t mark = run_once(device, host, failing_send(how, send));
            expect_truthful_and_recoverable(device, host, mark, old_flash);
        }
    }
}

// The closing commands, failing: the flash is verified and says so, and what follows says
// that the device was not switched over.
TEST_F(BadReplyTest, AFailedSwitchOverAfterAVerifiedFlashIsReported) {
    const auto [sends, reads] = clean_counts();
    const struct {
        std::uint32_t send;
        const char* message;
    } cases[] = {{sends - 1, "set bootloader error.\n"}, {sends, "set reboot error.\n"}};
    for (const SendFailure& how : kSendFailures) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(how.name) + " fails: " + c.message);
            EmulatedPlatform device{Options{}};
            FaultHost host(device);
            const ScopedPlatform choice(host);
            const std::size_t mark = run_once(device, host, failing_send(how, c.send));
            const std::vector<ConsoleWrite> closing(device.console().end() - 3,
                                                    device.console().end());
            EXPECT_EQ(closing, (std::vector<ConsoleWrite>{{TextColour::notice, kSuccess},
                                                          {TextColour::error, c.message},
                                                          {TextColour::plain, kPrompt}}));
            EXPECT_TRUE(flash_holds_image(device));
            EXPECT_FALSE(has_line(device.console(), mark, kFailure));
        }
    }
}

// A checksum command that was never sent leaves the previous command's reply in the status
// file. Blocks 28 and 29 of this image are alike (padding), so the reply that block 28's
// check would read, block 29's verified checksum, equals block 28's own table entry: read as
// block 28's, it would skip a block that still holds the old application.
TEST_F(BadReplyTest, AChecksumThatWasNotSentNeverVerifiesABlock) {
    std::array<std::uint8_t, kFirmwareSize> image = FirmwareImageAsBuilt;
    std::fill(image.end() - 2 * kFlashBlockSize, image.end(), std::uint8_t{0x00});
    std::array<std::uint16_t, kFlashBlockCount> checksums{};
    for (std::uint32_t block = 0; block < kFlashBlockCount; ++block) {
        checksums[block] =
            emulator::device_crc16(image.data() + block * kFlashBlockSize, kFlashBlockSize);
    }
    ASSERT_EQ(checksums[28], checksums[29]);
    const std::array<std::uint8_t, kFirmwareSize> plain = image;

    for (const SendFailure& how : kSendFailures) {
        SCOPED_TRACE(std::string("the checksum's ") + how.name + " fails");
        Options options;
        options.mode = Mode::bootloader;
        EmulatedPlatform device{options};
        FaultHost host(device);
        const ScopedPlatform choice(host);
        reset_process_records();
        DeviceDrive = options.letter;
        // update start, serial, checksum, block 0 erase, checksum; block 29's checksum, erase,
        // write, checksum; then block 28's first checksum
        host.start_run(failing_send(how, 10));

        flash_firmware(image, checksums);

        const std::string text = device.console_text();
        EXPECT_EQ(text.find("Update block 28 success\r"), std::string::npos);
        const bool claimed = text.find(kSuccess) != std::string::npos;
        EXPECT_TRUE(claimed);
        EXPECT_TRUE(std::equal(device.flash().begin(), device.flash().end(), plain.begin()))
            << "block 28 was skipped on another block's checksum";
        EXPECT_EQ(image, plain);
    }
}

TEST_F(BadReplyTest, ADeviceThatNeverComesBackFromItsRebootIsToldAndStaysUpdatable) {
    EmulatedPlatform device{Options{}};
    const std::vector<std::uint8_t> old_flash = device.flash();
    device.device_faults().stays_away_after_reboot = true;
    FaultHost host(device);
    const ScopedPlatform choice(host);
    const std::size_t mark = run_once(device, host, {});
    EXPECT_TRUE(has_line(device.console(), mark, "update init error.\n"));
    EXPECT_EQ(device.flash(), old_flash);
    // Unplugged and plugged in again, it comes up in its bootloader (and behaves from then).
    device.power_off();
    device.device_faults().stays_away_after_reboot = false;
    device.power_on();
    EXPECT_EQ(device.mode(), Mode::bootloader);
    expect_truthful_and_recoverable(device, host, mark, old_flash);
}

// A reboot slower than the handover wait: the update start finds no device and the tool says
// "update init error." with nothing erased; the device comes back in its bootloader and the
// next run updates it. (The tool does not wait longer or search again: that is kept.)
TEST_F(BadReplyTest, ARebootSlowerThanTheHandoverWaitLeavesTheBootloaderForTheNextRun) {
    for (const std::uint32_t reboot_ms : {kHandoverDelayMs + 1, 2 * kHandoverDelayMs, 60000u}) {
        SCOPED_TRACE("reboot takes " + std::to_string(reboot_ms) + " ms");
        Options options;
        options.device.reboot_ms = reboot_ms;
        EmulatedPlatform device{options};
        const std::vector<std::uint8_t> old_flash = device.flash();
        FaultHost host(device);
        const ScopedPlatform choice(host);
        const std::size_t mark = run_once(device, host, {});
        const std::vector<ConsoleWrite> closing(device.console().end() - 3, device.console().end());
        EXPECT_EQ(closing,
                  (std::vector<ConsoleWrite>{{TextColour::notice, "Start update firmware.\n"},
                                             {TextColour::error, "update init error.\n"},
                                             {TextColour::plain, kPrompt}}));
        EXPECT_EQ(device.flash(), old_flash);
        device.sleep_ms(reboot_ms);
        EXPECT_EQ(device.mode(), Mode::bootloader);
        expect_truthful_and_recoverable(device, host, mark, old_flash);
    }
}

// Splitmix64, for identities that are the same on every platform.
std::uint64_t mix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

TEST_F(BadReplyTest, AnIdentityOfAnyBytesEndsAtThePrompt) {
    struct IdentityCase {
        std::string bytes;  // 16 bytes as the status file holds them
        bool updated;       // taken for application 312 and updated
    };
    std::vector<IdentityCase> cases = {
        {std::string("N64_PCB20_FW312\xFF", 16), true},
        {std::string("N64_PCB20_FW312Z", 16), true},
        {std::string("N64_PCB20_FW312\x01", 16), true},
        {std::string("N64_PCB03_FW312%", 16), true},
        {std::string("N64_PCB20_FW3120", 16), false},          // version 3120
        {std::string("N64_PCB20_FW3\xFF\xFF\xFF", 16), true},  // version 3
        {std::string("N64_PCB20_FW\xFF"
                     "312",
                     16),
         false},
        {std::string("BOOT_N64P2\xFF\xFF\xFF\xFF\xFF\xFF", 16), true},
        {std::string(16, '\xFF'), false},
        {std::string(16, '%'), false},
    };
    std::uint64_t state = 1;
    for (int i = 0; i < kRandomIdentities; ++i) {
        // arbitrary bytes: the first half with no zero byte at all, the rest any byte
        const bool zeros = i >= kRandomIdentities / 2;
        std::string bytes(kIdentityLength, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(zeros ? mix(state) % 256 : 1 + mix(state) % 255);
        }
        cases.push_back({bytes, false});
    }
    for (const IdentityCase& c : cases) {
        std::string shown;
        for (const char byte : c.bytes) {
            shown += std::to_string(static_cast<unsigned char>(byte)) + " ";
        }
        SCOPED_TRACE("identity bytes " + shown);
        Options options;
        const bool bootloader = c.bytes.rfind("BOOT_N64P2", 0) == 0;
        if (bootloader) {
            options.mode = Mode::bootloader;
            options.device.bootloader_identity = c.bytes;
        } else {
            set_application_identity(options, c.bytes);
        }
        EmulatedPlatform device{options};
        const std::vector<std::uint8_t> old_flash = device.flash();
        FaultHost host(device);
        const ScopedPlatform choice(host);
        const std::size_t mark = run_once(device, host, {});
        EXPECT_EQ(has_line(device.console(), mark, kSuccess), c.updated);
        if (c.updated) {
            EXPECT_TRUE(flash_holds_image(device));
        } else {
            EXPECT_EQ(device.flash(), old_flash);
            EXPECT_EQ(device.reboots(), 0u);
        }
    }
}

}  // namespace
}  // namespace cartflash
