// The real cartflash end to end, against the emulated device mounted as a cartemu volume, with
// the real waits: the console text a user sees, what reached the device (from the volume's
// log) and what its flash holds afterwards (from the state file).
//
// Built twice: for the native cartflash, and (CARTFLASH_E2E_UNDER_WINE) for cartflash.exe run
// by Wine, where the volume's mount point is the target of a removable drive of the Wine
// prefix. The Wine cases need, from scripts/windows-tests.sh:
//   CARTFLASH_E2E_WINDOWS_EXE  the cartflash.exe to run
//   CARTFLASH_E2E_WINE_MOUNT   the folder that the prefix's removable drive stands for
//   CARTFLASH_E2E_WINE         the wine program (default: wine)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cartflash/update_tool.h"
#include "device/device_link.h"
#include "emulator/device_model.h"
#include "expected_update.h"
#include "mounted_device.h"
#include "process.h"

namespace cartflash::e2e {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr milliseconds kRunDeadline{60000};
constexpr milliseconds kRebootDeadline{10000};
constexpr double kHandoverWaitMs = 5000;
constexpr double kEraseSettleMs = 300;
constexpr std::uint32_t kBlockAddressStep = 1024;

// ---- What the console shows ----------------------------------------------------------------

std::string format(const char* text, unsigned value) {
    std::array<char, 128> line{};
    std::snprintf(line.data(), line.size(), text, value);
    return line.data();
}

const std::vector<std::uint8_t>& image() {
    static const std::vector<std::uint8_t> bytes(FirmwareImageAsBuilt.begin(),
                                                 FirmwareImageAsBuilt.end());
    return bytes;
}

std::vector<std::uint8_t> image_with_stale(const std::set<std::uint32_t>& blocks) {
    std::vector<std::uint8_t> flash = image();
    const std::vector<std::uint8_t> old = emulator::old_application();
    for (const std::uint32_t block : blocks) {
        const auto at = static_cast<std::ptrdiff_t>(block * kFlashBlockSize);
        std::copy_n(old.begin() + at, kFlashBlockSize, flash.begin() + at);
    }
    return flash;
}

const emulator::PersistentState kDefaultDevice{};

// The flash procedure's lines for a device whose flash holds `flash`, with `bad` the block
// whose writes never take.
std::string flash_procedure_text(std::vector<std::uint8_t> flash,
                                 std::optional<std::uint32_t> bad = std::nullopt) {
    const auto& serial = kDefaultDevice.serial;
    std::array<char, 64> sn{};
    std::snprintf(sn.data(), sn.size(), "SN:%.2X%.2X%.2X%.2X\n", serial[0], serial[1], serial[2],
                  serial[3]);
    const testing::ExpectedFlash expected = testing::expected_flash(std::move(flash), bad);
    std::string text = "Start update firmware.\n";
    text += sn.data();
    text += format("Erase block 0 (%.4X).\n", expected.block0_before);
    text += format("Erase block 0 finished %.4X\n", expected.block0_erased);
    for (const testing::ExpectedBlock& block : expected.blocks) {
        if (!block.rewritten) {
            text += format("Update block %d success\r", block.block);
            continue;
        }
        text += format("Update block %d", block.block) + format(" (%.4x)\r", block.before);
        text += block.fails ? format("\nUpdate block %d failure\n", block.block) : ": success";
    }
    text +=
        expected.failed ? "\nUpdate firmware failure.try again\n" : "\nUpdate firmware success.\n";
    return text;
}

std::string handover_text(const std::string& identity, unsigned version) {
    return "Init " + identity + " OK\n" + format("Current firmware ver is : %d\n", version) +
           "Try to reboot device to bootloader\nPlease wait......\n";
}

const std::string kPrompt = "press any key to exit.\n";

// ---- What the volume saw -------------------------------------------------------------------

struct Traffic {
    std::map<std::uint32_t, int> erases;  // by block address
    std::map<std::uint32_t, int> writes;  // block writes (sends), by their first address
};

std::uint32_t address_of(const LogRecord& record) {
    return static_cast<std::uint32_t>(std::strtoul(record.get("address").c_str(), nullptr, 0));
}

// What every run must show in the log: one write per send, one read per reply of the size the
// device link asks for (its staging length), only good seals, the handover's 5000 ms and 300 ms
// from each erase to the write of its block. Result: erases and block writes per address.
void expect_reply_reads_of_the_asked_size(const std::vector<LogRecord>& log) {
    for (const LogRecord& record : log) {
        // The test's own identity probes (wait_for_identity) read the identity alone.
        const std::string length = record.get("length");
        if (record.kind == "read" && length != std::to_string(emulator::kIdentitySize)) {
            EXPECT_EQ(length, std::to_string(kStagingLength))
                << "a reply read moves the drive's sectors that hold it: " << record.text;
        }
    }
}

Traffic expect_sound_traffic(const std::vector<LogRecord>& log) {
    Traffic traffic;
    std::optional<double> handover_reboot_ms;
    bool boot_flag_set = false;
    std::map<std::uint32_t, double> last_erase_ms;
    bool summary = false;
    for (const LogRecord& record : log) {
        if (record.kind == "send") {
            EXPECT_EQ(record.get("writes"), "1") << "one write per send: " << record.text;
            if (handover_reboot_ms) {
                EXPECT_GE(record.ms - *handover_reboot_ms, kHandoverWaitMs)
                    << "the command after the reboot into the bootloader: " << record.text;
                handover_reboot_ms.reset();
            }
        } else if (record.kind == "cmd") {
            EXPECT_EQ(record.get("seal"), "good") << record.text;
            EXPECT_EQ(record.get("ran"), "yes") << record.text;
            const std::string op = record.get("op");
            if (op == "set-boot-flag") {
                boot_flag_set = record.get("flag") == "1";
            } else if (op == "reboot" && boot_flag_set) {
                handover_reboot_ms = record.ms;
            } else if (op == "erase-block") {
                ++traffic.erases[address_of(record)];
                last_erase_ms[address_of(record)] = record.ms;
            } else if (op == "write-block" && record.get("packet").starts_with("1/")) {
                const std::uint32_t address = address_of(record);
                ++traffic.writes[address];
                const auto erased = last_erase_ms.find(address);
                EXPECT_TRUE(erased != last_erase_ms.end()) << "written unerased: " << record.text;
                if (erased != last_erase_ms.end()) {
                    EXPECT_GE(record.ms - erased->second, kEraseSettleMs) << record.text;
                }
            }
        } else if (record.kind == "summary") {
            summary = true;
            EXPECT_EQ(record.get("bad_seals"), "0") << record.text;
        }
    }
    EXPECT_TRUE(summary) << "the volume wrote no summary";
    expect_reply_reads_of_the_asked_size(log);
    return traffic;
}

std::uint32_t block_address(std::uint32_t block) {
    return kFlashBase + block * kBlockAddressStep;
}

// ---- The fixture ---------------------------------------------------------------------------

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        tool_ = tool_under_test(CARTFLASH_E2E_UNDER_WINE, CARTFLASH_E2E_CARTFLASH,
                                "CARTFLASH_E2E_WINDOWS_EXE");
        if (const std::string reason = skip_reason(tool_.skip, tool_.private_namespace);
            !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        device_.emplace(tool_.mount_point);
    }

    void mount(const std::vector<std::string>& options) {
        ASSERT_TRUE(device_->mount(options)) << device_->error();
    }

    // The program, as a user starts it, with Enter for the prompt; this build carries the
    // development payload, so the environment lets it flash the emulated device.
    ProcessResult run_cartflash() {
        ProcessResult result = run_cartflash_with({}, {kAllowDevelopmentPayload});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return result;
    }

    ProcessResult run_cartflash_with(const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& environment) {
        std::vector<std::string> argv = tool_.argv;
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ProcessResult result = run_process(argv, "\n", kRunDeadline, environment);
        std::cout << "[ e2e      ] " << tool_.argv.back() << " ran " << result.elapsed.count()
                  << " ms\n";
        EXPECT_TRUE(result.started) << "could not run " << tool_.argv.back();
        EXPECT_FALSE(result.timed_out) << result.out;
        return result;
    }

    static constexpr const char* kAllowDevelopmentPayload = "CARTFLASH_DEVELOPMENT_PAYLOAD=1";

    // Ends the volume; the log's summary and the state file are complete afterwards.
    void unmount() { EXPECT_TRUE(device_->unmount()) << "cartemu did not end cleanly"; }

    // Waits, for real, until `reached` accepts the volume's log as it stands.
    bool wait_for_log(bool (*reached)(const std::vector<LogRecord>&), milliseconds deadline) const {
        constexpr milliseconds kLogPoll{20};
        const auto until = std::chrono::steady_clock::now() + deadline;
        do {
            if (reached(device_->log())) {
                return true;
            }
            std::this_thread::sleep_for(kLogPoll);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    Tool tool_;
    std::optional<MountedDevice> device_;
};

TEST_F(EndToEnd, FullUpdateFrom312ThenTheDeviceRuns313AndNeedsNoMore) {
    mount({});
    const ProcessResult run = run_cartflash();
    EXPECT_EQ(run.out, handover_text("N64_PCB20_FW312", 312) +
                           flash_procedure_text(emulator::old_application()) + kPrompt);
    EXPECT_EQ(run.err, "");

    // Back from its reboot in the application, reporting 313; a second run has nothing to do.
    ASSERT_TRUE(device_->wait_for_identity("N64_PCB20_FW313", kRebootDeadline))
        << device_->log_text();
    const ProcessResult again = run_cartflash();
    EXPECT_EQ(again.out, "Init N64_PCB20_FW313 OK\nFirmware not need update 313\n" + kPrompt);
    unmount();

    // Every block of the old application written once; block 0 erased first and on its turn.
    std::map<std::uint32_t, int> once;
    for (std::uint32_t block = 0; block < kFlashBlockCount; ++block) {
        once[block_address(block)] = 1;
    }
    std::map<std::uint32_t, int> erased = once;
    erased[block_address(0)] = 2;
    const Traffic traffic = expect_sound_traffic(device_->log());
    EXPECT_EQ(traffic.writes, once);
    EXPECT_EQ(traffic.erases, erased);
    const std::optional<emulator::PersistentState> state = device_->state();
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->flash == image()) << "the flash holds the image cartflash carries";
    EXPECT_FALSE(state->boot_flag);
    EXPECT_EQ(state->application_identity, "N64_PCB20_FW313");
}

TEST_F(EndToEnd, DeviceInItsBootloaderWithTwoStaleBlocksGetsOnlyThoseAndBlock0Rewritten) {
    const std::set<std::uint32_t> stale = {6, 23};
    mount({"--mode", "bootloader", "--flash", "image", "--stale-blocks", "6,23"});
    const ProcessResult run = run_cartflash();
    EXPECT_EQ(run.out, flash_procedure_text(image_with_stale(stale)) + kPrompt);
    unmount();

    const Traffic traffic = expect_sound_traffic(device_->log());
    const std::map<std::uint32_t, int> erased = {
        {block_address(0), 2}, {block_address(6), 1}, {block_address(23), 1}};
    const std::map<std::uint32_t, int> written = {
        {block_address(0), 1}, {block_address(6), 1}, {block_address(23), 1}};
    EXPECT_EQ(traffic.erases, erased) << "block 0 first and on its turn, then only the stale";
    EXPECT_EQ(traffic.writes, written);
    const std::optional<emulator::PersistentState> state = device_->state();
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->flash == image());
}

struct UnknownDevice {
    const char* name;
    const char* identity;
    const char* expected;
};

void PrintTo(const UnknownDevice& device, std::ostream* out) {
    *out << device.identity;
}

std::string device_name(const ::testing::TestParamInfo<UnknownDevice>& device) {
    return device.param.name;
}

class UnknownIdentity : public EndToEnd, public ::testing::WithParamInterface<UnknownDevice> {};

TEST_P(UnknownIdentity, IsRefusedAndNothingIsFlashed) {
    mount({"--identity", GetParam().identity});
    const ProcessResult run = run_cartflash();
    EXPECT_EQ(run.out, GetParam().expected + kPrompt);
    unmount();
    const Traffic traffic = expect_sound_traffic(device_->log());
    EXPECT_TRUE(traffic.erases.empty());
    const std::optional<emulator::PersistentState> state = device_->state();
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->flash == emulator::old_application());
}

INSTANTIATE_TEST_SUITE_P(
    Devices, UnknownIdentity,
    ::testing::Values(
        // Of no model at all.
        UnknownDevice{"NoModel", "CARTEMU_TEST_01", "Device CARTEMU_TEST_01 not support\n"},
        // Another model of the family: attached (its setup command sent), then refused.
        UnknownDevice{"OtherModel", "SFC_PCB02_FW105",
                      "Init SFC_PCB02_FW105 OK\nDevice SFC_PCB02_FW105 not support\n"}),
    device_name);

TEST_F(EndToEnd, BlockThatNeverVerifiesFailsTheUpdateAndTheNextRunFinishesIt) {
    constexpr std::uint32_t kBad = 11;
    mount({"--block-never-verifies", std::to_string(kBad)});
    const ProcessResult run = run_cartflash();
    EXPECT_EQ(run.out, handover_text("N64_PCB20_FW312", 312) +
                           flash_procedure_text(emulator::old_application(), kBad) + kPrompt);
    // The device stays in its bootloader: no reboot was sent, and block 0 is erased.
    EXPECT_TRUE(device_->wait_for_identity("BOOT_N64P2_V100", kRebootDeadline));
    unmount();
    expect_sound_traffic(device_->log());
    std::optional<emulator::PersistentState> state = device_->state();
    ASSERT_TRUE(state.has_value());
    const auto block0 = state->flash.begin();
    EXPECT_TRUE(std::all_of(block0, block0 + kFlashBlockSize,
                            [](std::uint8_t byte) { return byte == emulator::kErased; }));
    EXPECT_TRUE(state->boot_flag);

    // Power cycled (mounted again from the same state file), without the fault: the next run
    // rewrites only what still differs, blocks 11 and 0.
    std::vector<std::uint8_t> left = state->flash;
    mount({});
    const ProcessResult second = run_cartflash();
    EXPECT_EQ(second.out, flash_procedure_text(left) + kPrompt);
    ASSERT_TRUE(device_->wait_for_identity("N64_PCB20_FW313", kRebootDeadline));
    unmount();
    const Traffic traffic = expect_sound_traffic(device_->log());
    const std::map<std::uint32_t, int> written = {{block_address(0), 1}, {block_address(kBad), 1}};
    EXPECT_EQ(traffic.writes, written);
    state = device_->state();
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->flash == image());
    EXPECT_FALSE(state->boot_flag);
}

// ---- Runs that must leave the device alone ---------------------------------------------------

// The records of `kind` in the log so far (the test's own identity probes read too).
std::size_t count_of(const std::vector<LogRecord>& log, const std::string& kind) {
    return static_cast<std::size_t>(std::count_if(
        log.begin(), log.end(), [&](const LogRecord& record) { return record.kind == kind; }));
}

struct HandsOffRun {
    const char* name;
    std::vector<std::string> arguments;
    const char* environment;  // one entry
    int exit_code;
    const char* out_begins;  // what standard output begins with
    const char* err;         // standard error, whole
};

void PrintTo(const HandsOffRun& run, std::ostream* out) {
    *out << run.name;
}

std::string hands_off_name(const ::testing::TestParamInfo<HandsOffRun>& run) {
    return run.param.name;
}

class HandsOff : public EndToEnd, public ::testing::WithParamInterface<HandsOffRun> {};

// Each run finds a device that an update would flash at once, and must not scan for it, send
// it anything or, for the arguments, wait at the prompt.
TEST_P(HandsOff, LeavesTheDeviceAlone) {
    const HandsOffRun& c = GetParam();
    if (c.arguments.empty() && !FirmwareIsDevelopmentPayload) {
        GTEST_SKIP() << "a build with the real firmware reads no switch";
    }
    mount({"--mode", "bootloader"});
    const std::size_t reads_before = count_of(device_->log(), "read");
    const ProcessResult run = run_cartflash_with(c.arguments, {c.environment});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out_begins)) << run.out;
    std::string err = run.err;  // cartflash.exe's C library ends lines of standard error in CRLF
    std::erase(err, '\r');
    EXPECT_EQ(err, c.err);
    if (c.arguments.empty()) {
        EXPECT_TRUE(run.out.ends_with(kPrompt)) << run.out;
    } else {
        EXPECT_EQ(run.out.find(kPrompt), std::string::npos) << "waited at the prompt";
    }
    const std::vector<LogRecord> log = device_->log();
    EXPECT_EQ(count_of(log, "read"), reads_before) << "the drive was scanned";
    EXPECT_EQ(count_of(log, "send"), 0u) << device_->log_text();
    unmount();
    EXPECT_EQ(count_of(device_->log(), "cmd"), 0u);
    const std::optional<emulator::PersistentState> state = device_->state();
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->flash == emulator::old_application());
}

constexpr const char* kVersionLine = "cartflash " CARTFLASH_E2E_VERSION "\n";
constexpr const char* kUsageBegins = "usage: cartflash [--record FILE | --help | --version]\n";
constexpr const char* kAllowed = "CARTFLASH_DEVELOPMENT_PAYLOAD=1";

INSTANTIATE_TEST_SUITE_P(
    Runs, HandsOff,
    ::testing::Values(
        HandsOffRun{"Help", {"--help"}, kAllowed, 0, kUsageBegins, ""},
        HandsOffRun{"ShortHelp", {"-h"}, kAllowed, 0, kUsageBegins, ""},
        HandsOffRun{"WindowsHelp", {"/?"}, kAllowed, 0, kUsageBegins, ""},
        HandsOffRun{"Version", {"--version"}, kAllowed, 0, kVersionLine, ""},
        HandsOffRun{"ShortVersion", {"-V"}, kAllowed, 0, kVersionLine, ""},
        HandsOffRun{"UnknownArgument",
                    {"--flash"},
                    kAllowed,
                    2,
                    "",
                    "cartflash: unknown argument '--flash' (try --help)\n"},
        HandsOffRun{"HelpWithAnUnknownArgument",
                    {"--help", "now"},
                    kAllowed,
                    2,
                    "",
                    "cartflash: unknown argument 'now' (try --help)\n"},
        // The development payload without the switch (the build under test carries it) that lets it
        // flash: one line, the prompt.
        HandsOffRun{"DevelopmentPayloadWithoutTheSwitch",
                    {},
                    "CARTFLASH_DEVELOPMENT_PAYLOAD=0",
                    0,
                    "This cartflash carries the development payload, not the device's firmware: "
                    "it flashes only the emulated device, with CARTFLASH_DEVELOPMENT_PAYLOAD=1 "
                    "set.\npress any key to exit.\n",
                    ""}),
    hands_off_name);

// ---- A send that never reached the device --------------------------------------------------

// The flush of one send fails (cartemu --fail-flush): the command never reaches the device,
// and cartflash must count it as unsent wherever that matters.
struct LostSend {
    const char* name;
    std::vector<std::string> device;       // cartemu's options for the device
    std::uint32_t send;                    // the send whose flush fails, from 1
    std::string (*expected)();             // the console text
    bool boot_flag;                        // the boot flag afterwards
    std::map<std::uint32_t, int> written;  // block writes, by address
};

void PrintTo(const LostSend& lost, std::ostream* out) {
    *out << lost.name;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

const std::string kHandover312 =
    "Init N64_PCB20_FW312 OK\nCurrent firmware ver is : 312\n"
    "Try to reboot device to bootloader\nPlease wait......\n";

const LostSend kLostSends[] = {
    // Sends 1-3 of the application: setup, boot flag, reboot.
    {"BootFlag",
     {},
     2,
     [] { return kHandover312 + "set bootloader error.\n" + kPrompt; },
     false,
     {}},
    {"Reboot", {}, 3, [] { return kHandover312 + "set reboot error.\n" + kPrompt; }, true, {}},
    // Sends of the bootloader with a current flash: boot flag, update start, serial, block 0's
    // checksum, erase and checksum, then block 29's checksum (send 7). Unsent, its reply is
    // block 0's: block 29 is rewritten (and shows no checksum), never skipped on another
    // block's reply.
    {"SkipCheckOfBlock29",
     {"--mode", "bootloader", "--flash", "image"},
     7,
     [] {
         return replaced(flash_procedure_text(image()), "Update block 29 success\r",
                         "Update block 29 (0000)\r: success") +
                kPrompt;
     },
     false,
     {{block_address(29), 1}, {block_address(0), 1}}},
    // Block 29 stale: its checksum, erase, write, then the checksum that would verify it
    // (send 10). Unsent, the block is not verified and the update fails, to be run again; the
    // boot flag set at the start keeps the device in its bootloader.
    {"VerifyOfBlock29",
     {"--mode", "bootloader", "--flash", "image", "--stale-blocks", "29"},
     10,
     [] { return flash_procedure_text(image_with_stale({29}), 29) + kPrompt; },
     true,
     {{block_address(29), 1}, {block_address(0), 1}}},
};

std::string lost_send_name(const ::testing::TestParamInfo<LostSend>& lost) {
    return lost.param.name;
}

class SendLostAtItsFlush : public EndToEnd, public ::testing::WithParamInterface<LostSend> {};

TEST_P(SendLostAtItsFlush, CountsAsUnsent) {
    const LostSend& lost = GetParam();
    std::vector<std::string> options = lost.device;
    options.insert(options.end(), {"--fail-flush", std::to_string(lost.send)});
    mount(options);
    const ProcessResult run = run_cartflash();
    EXPECT_EQ(run.out, lost.expected());
    EXPECT_EQ(run.out.find("Update firmware success.\nset"), std::string::npos);
    unmount();

    const std::vector<LogRecord> log = device_->log();
    const Traffic traffic = expect_sound_traffic(log);
    EXPECT_EQ(traffic.writes, lost.written);
    const auto failed = std::find_if(log.begin(), log.end(), [](const LogRecord& record) {
        return record.kind == "flush-failed";
    });
    ASSERT_NE(failed, log.end()) << device_->log_text();
    EXPECT_EQ(failed->get("send"), std::to_string(lost.send));
    const std::optional<emulator::PersistentState> state = device_->state();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->boot_flag, lost.boot_flag);
}

INSTANTIATE_TEST_SUITE_P(Sends, SendLostAtItsFlush, ::testing::ValuesIn(kLostSends),
                         lost_send_name);

// ---- One update at a time -------------------------------------------------------------------

const std::string kAnotherUpdate =
    "Another cartflash or cartdump is using the reader: wait for it to finish, then start "
    "this one again.\n";

// The commands of one whole update from 312: setup, boot flag and reboot; update start, serial,
// block 0's erase between two checksums; per block a checksum, an erase, a write of four
// packets and a checksum; boot flag and reboot.
constexpr std::size_t kCommandsOfOneUpdate = 1 + 2 + 2 + 3 + 7 * kFlashBlockCount + 2;

std::size_t commands_named(const std::vector<LogRecord>& log, const std::string& op,
                           const std::string& address = {}) {
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const LogRecord& record) {
            return record.kind == "cmd" && record.get("op") == op &&
                   (address.empty() || record.get("address") == address);
        }));
}

// A moment of the first update, as the volume's log shows it, at which the second process
// starts.
struct Moment {
    const char* name;
    bool (*reached)(const std::vector<LogRecord>&);
};

void PrintTo(const Moment& moment, std::ostream* out) {
    *out << moment.name;
}

const Moment kMoments[] = {
    // The first command, the attach step's setup, with the handover about to follow.
    {"DuringTheSetup",
     [](const std::vector<LogRecord>& log) { return commands_named(log, "setup") > 0; }},
    // The device is away rebooting into its bootloader while the first process waits 5 s.
    {"InTheHandoverWait",
     [](const std::vector<LogRecord>& log) {
         return std::any_of(log.begin(), log.end(),
                            [](const LogRecord& record) { return record.kind == "gone"; });
     }},
    // Block 15 of 30 is being written.
    {"MidFlash",
     [](const std::vector<LogRecord>& log) {
         return commands_named(log, "write-block", "0x08007C00") > 0;
     }},
    // Block 0's turn, the last block: its checksum before the rewrite (block 0's third, after
    // the two around its first erase).
    {"AtTheLastBlock",
     [](const std::vector<LogRecord>& log) {
         return commands_named(log, "block-checksum", "0x08004000") >= 3;
     }},
};

std::string moment_name(const ::testing::TestParamInfo<Moment>& moment) {
    return moment.param.name;
}

class SecondProcess : public EndToEnd, public ::testing::WithParamInterface<Moment> {};

// A second cartflash started while the first updates the device is refused: it sends nothing,
// says so in red and ends at the prompt, and the first finishes its update as if alone.
TEST_P(SecondProcess, IsRefusedAndTheFirstUpdatesTheDeviceAlone) {
    mount({});
    ProcessResult first;
    std::thread first_run(
        [&] { first = run_process(tool_.argv, "\n", kRunDeadline, {kAllowDevelopmentPayload}); });
    const bool reached = wait_for_log(GetParam().reached, kRunDeadline);
    const ProcessResult second = run_cartflash();
    first_run.join();

    EXPECT_TRUE(reached) << "the first update never got there: " << device_->log_text();
    EXPECT_EQ(second.out, kAnotherUpdate + kPrompt);
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, handover_text("N64_PCB20_FW312", 312) +
                             flash_procedure_text(emulator::old_application()) + kPrompt);
    ASSERT_TRUE(device_->wait_for_identity("N64_PCB20_FW313", kRebootDeadline))
        << device_->log_text();
    unmount();

    // The log holds one update's commands and no more: none of them came from the second.
    const std::vector<LogRecord> log = device_->log();
    expect_sound_traffic(log);
    EXPECT_EQ(commands_named(log, "setup"), 1u) << "the second process attached the device";
    const auto summary = std::find_if(
        log.begin(), log.end(), [](const LogRecord& record) { return record.kind == "summary"; });
    ASSERT_NE(summary, log.end());
    EXPECT_EQ(summary->get("commands"), std::to_string(kCommandsOfOneUpdate));
    const std::optional<emulator::PersistentState> state = device_->state();
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->flash == image());
    EXPECT_EQ(state->application_identity, "N64_PCB20_FW313");
}

INSTANTIATE_TEST_SUITE_P(StartedAt, SecondProcess, ::testing::ValuesIn(kMoments), moment_name);

}  // namespace
}  // namespace cartflash::e2e
