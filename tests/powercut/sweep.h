// Power-cut sweeps over the update: the real program, run against the emulated device on its
// virtual clock, with the power cut at every command of a run, and then run again as a user
// would, until it reports success.
//
// What each scenario demands, after every run of the program:
//   - exit status 0, the exit prompt last, and the firmware image in memory as built;
//   - "\nUpdate firmware success.\n" only when, in that run, every block was checksummed after
//     its last erase or write and the device's flash holds the image (else: a false success);
//   - the device, powered on again and past any reboot, runs its bootloader, or an application
//     whose flash is the image, or the old application untouched (a cut before the handover);
//   - a rerun writes only blocks whose checksum did not match when it started, and block 0;
//   - within three runs after the last cut, success, the image in flash and application 313
//     (a success over a verified flash that leaves the device in its bootloader is counted,
//     and the scenario goes on: the next run must finish it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "powercut/fault_host.h"

namespace cartflash::powercut {

inline constexpr std::uint32_t kMaxReruns = 3;      // runs after the last cut to recover in
inline constexpr std::uint32_t kMaxRandomCuts = 5;  // cuts in one random scenario

// What became of one scenario.
struct ScenarioResult {
    bool recovered = false;                   // every demand held and the device ended updated
    std::uint32_t false_successes = 0;        // runs that said success without earning it
    std::uint32_t most_blocks_rewritten = 0;  // by one rerun
    std::uint32_t reruns = 0;                 // uncut runs after the last cut
    // Runs that said success over a verified flash, after which the device still ran its
    // bootloader (the power went before the boot-flag command ran); a rerun finishes those.
    std::uint32_t successes_left_in_bootloader = 0;
    std::vector<std::string> problems;  // what went wrong, one line each
};

// Where a scenario starts.
enum class Start {
    // Application 312 over an older image: the program hands it over to its bootloader
    // (setting the boot flag) and then updates it.
    application,
    // Its bootloader entered by hand, over the old application, with the boot flag clear: the
    // program sets the flag before block 0 is erased and then updates it.
    bootloader,
};
inline constexpr Start kStarts[] = {Start::application, Start::bootloader};
const char* start_text(Start start);  // "from application 312", ...

// Picks the cut of run `run` (0-based) from the commands that run is expected to send.
using CutPlan = std::function<Cut(std::uint32_t run, const std::vector<std::uint16_t>& expected)>;

// Runs the program against a device as `start` has it: runs 0 to cut_runs - 1 each with the
// cut that `plan` picks, then up to three runs without a cut until one reports success.
ScenarioResult run_scenario(Start start, std::uint32_t cut_runs, const CutPlan& plan);

// The device commands (good packets, in order) that the next run of the program is expected
// to send to `device` when nothing goes wrong, judged from what the device runs and holds.
std::vector<std::uint16_t> expected_commands(emulator::EmulatedPlatform& device);

// The device commands of an uncut update from `start` (good packets, in order).
std::vector<std::uint16_t> clean_update_commands(Start start = Start::application);

// Totals of a sweep, with the scenarios that did not recover.
struct SweepSummary {
    std::string name;
    std::uint32_t scenarios = 0;
    std::uint32_t recovered = 0;
    std::uint32_t false_successes = 0;
    std::uint32_t most_blocks_rewritten = 0;
    std::uint32_t most_reruns = 0;
    std::uint32_t successes_left_in_bootloader = 0;
    std::vector<std::string> failures;         // "<scenario>: <problem>"
    std::vector<std::uint64_t> failing_seeds;  // random sweep only

    void add(const std::string& scenario, const ScenarioResult& result);
    // Whether every scenario recovered.
    bool passed() const { return failures.empty() && recovered == scenarios; }
    // "cut before command: 220/220 recovered, 0 false successes, at most 30 blocks rewritten
    // by a rerun, at most 1 rerun"
    std::string line() const;
};

// A cut of `kind` at every command of the clean update from `start`, every `stride`-th from
// the first.
SweepSummary sweep_every_command(Start start, CutKind kind, std::uint32_t stride = 1);

// Every block write of the clean update cut short: before its first, second, third and fourth
// packet (none, one, two, three of them reach flash), and with its last packet's data torn
// after each of the byte counts in kTornBytes.
inline constexpr std::uint32_t kTornBytes[] = {1, 128, 255};
SweepSummary sweep_torn_writes(Start start, std::uint32_t block_stride = 1);

// `runs` scenarios from application 312 of one to five cuts at random commands of random
// kinds, scenario i from seed `seed + i`.
SweepSummary sweep_random(std::uint64_t seed, std::uint32_t runs);

// The scenario of one seed: one to five cut runs, each cut of a random kind at a random
// command of what that run is expected to send (a torn cut at a random block-write packet,
// after a random number of its data bytes).
ScenarioResult run_seed(std::uint64_t seed);

// The sweeps by name, for the command line.
inline constexpr const char* kSweepNames[] = {"before", "after", "torn", "random"};

}  // namespace cartflash::powercut
