// An interrupted update never leaves the device unable to start or to be updated again: the
// power cut before and after every command of an update from application 312 and from a
// bootloader entered by hand, block writes torn at every packet, and random runs of several cuts,
// each followed by runs of the program until it reports success (tests/powercut/sweep.h says what
// every scenario demands).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cartflash/update_tool.h"
#include "cartridge/cartridge_table.h"
#include "device/device_link.h"
#include "powercut/sweep.h"

#ifndef CARTFLASH_POWERCUT_STRIDE
#define CARTFLASH_POWERCUT_STRIDE 1
#endif

namespace cartflash::powercut {
namespace {

// Every command is cut in a build that runs at full speed; slow builds (sanitizers) take every
// n-th from application 312 and n times fewer random scenarios; `powercut` runs them all.
constexpr std::uint32_t kStride = CARTFLASH_POWERCUT_STRIDE;
constexpr std::uint64_t kRandomSeed = 1;
constexpr std::uint32_t kRandomRuns = 1000 / kStride;

class PowerCutTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FirmwareIsDevelopmentPayload) {
            GTEST_SKIP() << "the emulated device takes only the development payload";
        }
    }
    void TearDown() override { reset_process_records(); }

    static void expect_passed(const SweepSummary& summary) {
        SCOPED_TRACE(summary.line());
        EXPECT_GT(summary.scenarios, 0u);
        EXPECT_TRUE(summary.passed());
        EXPECT_EQ(summary.false_successes, 0u);
        EXPECT_LE(summary.most_reruns, kMaxReruns);
        for (const std::string& failure : summary.failures) {
            ADD_FAILURE() << failure;
        }
    }
};

TEST_F(PowerCutTest, TheCleanUpdateSendsWhatTheSweepsAimAt) {
    // update start, serial, block 0 erased between two checksums, seven commands per block,
    // boot flag and reboot; before them, setup and handover from application 312, and the boot
    // flag set from a bootloader
    const std::uint32_t update = 5 + 7 * kFlashBlockCount + 2;
    const struct {
        Start start;
        std::uint32_t commands;
    } cases[] = {{Start::application, 3 + update}, {Start::bootloader, 1 + update}};
    for (const auto& c : cases) {
        SCOPED_TRACE(start_text(c.start));
        const std::vector<std::uint16_t> words = clean_update_commands(c.start);
        EXPECT_EQ(words.size(), c.commands);
        emulator::Options options;
        options.mode =
            c.start == Start::bootloader ? emulator::Mode::bootloader : emulator::Mode::application;
        emulator::EmulatedPlatform fresh{options};
        EXPECT_EQ(words, expected_commands(fresh));
    }
}

// From application 312 every cut is recovered: the boot flag set by the handover and block 0
// erased first keep the device in its bootloader until the update verifies.
TEST_F(PowerCutTest, FromApplication312EveryCutIsRecovered) {
    for (const CutKind kind : {CutKind::before, CutKind::after}) {
        expect_passed(sweep_every_command(Start::application, kind, kStride));
    }
    expect_passed(sweep_torn_writes(Start::application, kStride));
}

// From a bootloader entered by hand with the boot flag clear, every cut is recovered too: the
// flag goes up before block 0 is erased, so a cut inside block 0's write, which once started a
// half-written application, lands back in the bootloader. These run in full in every build:
// block 0's write is the point.
TEST_F(PowerCutTest, FromABootloaderEnteredByHandEveryCutIsRecovered) {
    for (const CutKind kind : {CutKind::before, CutKind::after}) {
        expect_passed(sweep_every_command(Start::bootloader, kind));
    }
    expect_passed(sweep_torn_writes(Start::bootloader));
}

TEST_F(PowerCutTest, RandomRunsOfUpToFiveCutsAreRecovered) {
    const SweepSummary summary = sweep_random(kRandomSeed, kRandomRuns);
    expect_passed(summary);
    EXPECT_TRUE(summary.failing_seeds.empty());
}

TEST_F(PowerCutTest, TheCutJustBeforeTheBootFlagIsClearedIsFinishedByTheNextRun) {
    // The success line is out, the boot flag never clears: the device stays in its bootloader
    // over a verified flash, and the next run rewrites block 0 alone and lets it start.
    const auto words = clean_update_commands();
    const auto boot_flag = static_cast<std::uint32_t>(words.size() - 1);  // before the reboot
    ASSERT_EQ(words[boot_flag - 1], kCmdSetBootFlag);
    const Cut cut{CutKind::before, boot_flag, 0};
    const ScenarioResult result =
        run_scenario(Start::application, 1,
                     [&](std::uint32_t, const std::vector<std::uint16_t>&) { return cut; });
    EXPECT_TRUE(result.recovered);
    EXPECT_EQ(result.successes_left_in_bootloader, 1u);
    EXPECT_EQ(result.reruns, 1u);
    EXPECT_EQ(result.most_blocks_rewritten, 1u);
    EXPECT_TRUE(result.problems.empty());
}

// Seeds of the random sweep kept as regression cases: ones that failed against a tool with a
// fault planted in its update order, and ones that reach the rare paths.
struct SeedCase {
    std::uint64_t seed;
    const char* why;
};

TEST_F(PowerCutTest, RegressionSeedsRecover) {
    const SeedCase cases[] = {
        {3, "failed when the boot flag was cleared before the block loop"},
        {5, "failed when the boot flag was cleared before the block loop"},
        {11, "failed when the boot flag was cleared before the block loop"},
        {20, "a verified success left in the bootloader, finished by the next run"},
        {62, "a verified success left in the bootloader after rewriting every block"},
        {25, "the last cut falls after the success: no rerun needed"},
    };
    for (const SeedCase& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed) + ": " + c.why);
        const ScenarioResult result = run_seed(c.seed);
        EXPECT_TRUE(result.recovered);
        EXPECT_EQ(result.false_successes, 0u);
        for (const std::string& problem : result.problems) {
            ADD_FAILURE() << problem;
        }
    }
}

}  // namespace
}  // namespace cartflash::powercut
