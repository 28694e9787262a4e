// The power-cut scenarios and sweeps.
#include "powercut/sweep.h"

#include <algorithm>
#include <array>
#include <set>

#include "cartflash/update_tool.h"
#include "cartridge/cartridge_table.h"
#include "common/byte_order.h"
#include "device/device_link.h"
#include "expected_update.h"

namespace cartflash::powercut {

namespace {

using emulator::ConsoleWrite;
using emulator::EmulatedPlatform;
using emulator::Mode;

constexpr const char* kSuccessLine = "\nUpdate firmware success.\n";
constexpr const char* kUpToDateLine = "Firmware not need update 313\n";
constexpr const char* kPromptLine = "press any key to exit.\n";
constexpr const char* kOldApplication = "N64_PCB20_FW312";
constexpr const char* kNewApplication = "N64_PCB20_FW313";
constexpr std::uint32_t kPacketsPerBlockWrite = kFlashBlockSize / kBlockChunkLength;
constexpr std::uint32_t kChunkBytes = kBlockChunkLength;

constexpr std::uint32_t block_address(std::uint32_t block) {
    return kFlashBase + kFlashBlockSize * block;
}

std::uint32_t packet_address(const emulator::ReceivedCommand& command) {
    return get_le32(command.packet.data() + kBlockAddressField);
}

// The block a flash command is about, if it is one and its address is in flash.
std::optional<std::uint32_t> block_of(const emulator::ReceivedCommand& command) {
    const std::uint32_t address = packet_address(command);
    if (address < kFlashBase || address - kFlashBase >= kFirmwareSize) {
        return std::nullopt;
    }
    return (address - kFlashBase) / kFlashBlockSize;
}

bool flash_holds_image(EmulatedPlatform& device) {
    return std::equal(device.flash().begin(), device.flash().end(), FirmwareImageAsBuilt.begin(),
                      FirmwareImageAsBuilt.end());
}

// Splitmix64: the same numbers on every platform and standard library.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform enough in [0, bound) for bounds this small.
    std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(next() % bound); }

private:
    std::uint64_t state_;
};

bool console_has(std::span<const ConsoleWrite> console, const char* text) {
    return std::any_of(console.begin(), console.end(),
                       [&](const ConsoleWrite& write) { return write.text == text; });
}

// Whether every block was checksummed after its last erase or write among `commands`.
bool every_block_checked(std::span<const emulator::ReceivedCommand> commands) {
    std::array<bool, kFlashBlockCount> checked{};
    for (const emulator::ReceivedCommand& command : commands) {
        const auto block = block_of(command);
        if (!block) {
            continue;
        }
        if (command.word == kCmdBlockChecksum) {
            checked[*block] = packet_address(command) == block_address(*block);
        } else if (command.word == kCmdEraseBlock || command.word == kCmdWriteBlock) {
            checked[*block] = false;
        }
    }
    return std::all_of(checked.begin(), checked.end(), [](bool b) { return b; });
}

std::string cut_text(const Cut& cut) {
    switch (cut.kind) {
        case CutKind::before:
            return "cut before command " + std::to_string(cut.command);
        case CutKind::after:
            return "cut after command " + std::to_string(cut.command);
        case CutKind::torn:
            return "torn write at command " + std::to_string(cut.command) + " after " +
                   std::to_string(cut.torn_bytes) + " bytes";
    }
    return "cut";
}

}  // namespace

std::vector<std::uint16_t> expected_commands(EmulatedPlatform& device) {
    std::vector<std::uint16_t> words;
    if (device.mode() == Mode::application) {
        words.push_back(kCmdSetupN64);
        if (device.identity() == kNewApplication) {
            return words;
        }
        words.insert(words.end(), {kCmdSetBootFlag, kCmdReboot});
    } else {
        words.push_back(kCmdSetBootFlag);  // a bootloader's flag goes up before block 0 is erased
    }
    words.insert(words.end(), {kCmdBeginUpdate, kCmdReadSerial, kCmdBlockChecksum, kCmdEraseBlock,
                               kCmdBlockChecksum});
    for (const testing::ExpectedBlock& block : testing::expected_flash(device.flash()).blocks) {
        words.push_back(kCmdBlockChecksum);
        if (block.rewritten) {
            words.push_back(kCmdEraseBlock);
            words.insert(words.end(), kPacketsPerBlockWrite, kCmdWriteBlock);
            words.push_back(kCmdBlockChecksum);
        }
    }
    words.insert(words.end(), {kCmdSetBootFlag, kCmdReboot});
    return words;
}

const char* start_text(Start start) {
    return start == Start::application ? "from application 312"
                                       : "from a bootloader entered by hand";
}

namespace {

emulator::Options start_options(Start start) {
    emulator::Options options;
    if (start == Start::bootloader) {
        options.mode = Mode::bootloader;
    }
    return options;
}

void add_problem(ScenarioResult& result, std::uint32_t run, const std::string& text) {
    result.problems.push_back("run " + std::to_string(run + 1) + ": " + text);
}

// What one run of the program did, for the demands on it.
struct RunRecord {
    std::uint32_t run;  // 0-based
    int status;
    std::optional<Cut> cut;
    std::span<const ConsoleWrite> console;
    std::span<const emulator::ReceivedCommand> commands;
    std::array<bool, kFlashBlockCount> differed;  // blocks unlike the image's as the run began
};

// Every run, cut or not, ends as the program does: status 0, at the exit prompt, with the
// image in memory unmasked; and the cut aimed at it happened.
void demand_clean_end(const RunRecord& run, const FaultHost& host, ScenarioResult& result) {
    if (run.status != 0) {
        add_problem(result, run.run, "exit status " + std::to_string(run.status));
    }
    if (run.console.empty() || run.console.back().text != kPromptLine) {
        add_problem(result, run.run, "the run did not end at the exit prompt");
    }
    if (FirmwareImage != FirmwareImageAsBuilt) {
        add_problem(result, run.run, "the image in memory was left masked");
    }
    if (run.cut && !host.cut_happened()) {
        add_problem(result, run.run, cut_text(*run.cut) + " never happened");
    }
}

// Success is said only once every block was verified and the flash holds the image.
// Result: whether the run said success.
bool demand_earned_success(const RunRecord& run, EmulatedPlatform& device, ScenarioResult& result) {
    const bool claimed = console_has(run.console, kSuccessLine);
    if (claimed && !(every_block_checked(run.commands) && flash_holds_image(device))) {
        ++result.false_successes;
        add_problem(result, run.run, "success without every block verified");
    }
    return claimed;
}

// Blocks written: only those that differed when the run started, and block 0.
void demand_only_differing_blocks_written(const RunRecord& run, ScenarioResult& result) {
    std::set<std::uint32_t> written;
    for (const emulator::ReceivedCommand& command : run.commands) {
        if (command.word == kCmdWriteBlock && block_of(command)) {
            written.insert(*block_of(command));
        }
    }
    for (const std::uint32_t block : written) {
        if (block != 0 && !run.differed[block]) {
            add_problem(result, run.run,
                        "block " + std::to_string(block) + " rewritten though it matched");
        }
    }
    if (run.run > 0) {
        result.most_blocks_rewritten =
            std::max(result.most_blocks_rewritten, static_cast<std::uint32_t>(written.size()));
    }
}

// With the power back and any reboot over, an application that runs is the old one untouched
// or the new one whole.
void demand_whole_application(const RunRecord& run, EmulatedPlatform& device,
                              const std::vector<std::uint8_t>& old_flash, ScenarioResult& result) {
    if (!device.model().powered()) {
        device.power_on();
    }
    device.sleep_ms(device.model().config().reboot_ms);
    if (device.mode() == Mode::application) {
        const bool updated = flash_holds_image(device) && device.identity() == kNewApplication;
        const bool untouched = device.flash() == old_flash && device.identity() == kOldApplication;
        if (!updated && !untouched) {
            add_problem(result, run.run,
                        "the device starts an application from flash that is not the image");
        }
    }
}

// Success as the user sees it means the device runs application 313. A cut between the
// success line and the boot-flag command can leave a verified flash behind a bootloader that
// still holds on: safe, and the next run finishes the job. Result: whether the run succeeded
// and the device is updated.
bool demand_success_means_updated(const RunRecord& run, bool claimed, EmulatedPlatform& device,
                                  ScenarioResult& result) {
    const bool succeeded = claimed || console_has(run.console, kUpToDateLine);
    const bool updated = flash_holds_image(device) && device.mode() == Mode::application &&
                         device.identity() == kNewApplication && !device.boot_flag();
    if (succeeded && !updated) {
        if (device.mode() == Mode::bootloader && flash_holds_image(device)) {
            ++result.successes_left_in_bootloader;
        } else {
            add_problem(result, run.run,
                        "success reported, but the device does not run application 313");
        }
    }
    return succeeded && updated;
}

}  // namespace

ScenarioResult run_scenario(Start start, std::uint32_t cut_runs, const CutPlan& plan) {
    ScenarioResult result;
    EmulatedPlatform device{start_options(start)};
    const std::vector<std::uint8_t> old_flash = device.flash();
    FaultHost host(device);
    const ScopedPlatform choice(host);

    for (std::uint32_t run = 0; run < cut_runs + kMaxReruns; ++run) {
        // A fresh process: every record as at program start, the image as built.
        reset_process_records();
        if (FirmwareImage != FirmwareImageAsBuilt) {
            add_problem(result, run, "the firmware image is not the one built");
        }
        RunRecord record{run, 0, std::nullopt, {}, {}, {}};
        for (std::uint32_t block = 0; block < kFlashBlockCount; ++block) {
            record.differed[block] =
                device.flash_block_checksum(block) != BlockChecksumTable[block];
        }
        RunFaults faults;
        if (run < cut_runs) {
            faults.cut = plan(run, expected_commands(device));
        }
        record.cut = faults.cut;
        const std::size_t console_mark = device.console().size();
        const std::size_t commands_mark = device.commands().size();
        host.start_run(faults);

        record.status = run_update();

        record.console = std::span(device.console()).subspan(console_mark);
        record.commands = std::span(device.commands()).subspan(commands_mark);
        demand_clean_end(record, host, result);
        const bool claimed = demand_earned_success(record, device, result);
        demand_only_differing_blocks_written(record, result);
        demand_whole_application(record, device, old_flash, result);
        if (run >= cut_runs) {
            ++result.reruns;
        }
        if (demand_success_means_updated(record, claimed, device, result) && run + 1 >= cut_runs) {
            result.recovered = result.problems.empty();
            return result;
        }
    }
    add_problem(result, cut_runs + kMaxReruns - 1,
                "no success within three runs after the last cut");
    return result;
}

std::vector<std::uint16_t> clean_update_commands(Start start) {
    EmulatedPlatform device{start_options(start)};
    FaultHost host(device);
    const ScopedPlatform choice(host);
    reset_process_records();
    run_update();
    return device.command_words();
}

void SweepSummary::add(const std::string& scenario, const ScenarioResult& result) {
    ++scenarios;
    recovered += result.recovered ? 1 : 0;
    false_successes += result.false_successes;
    most_blocks_rewritten = std::max(most_blocks_rewritten, result.most_blocks_rewritten);
    most_reruns = std::max(most_reruns, result.reruns);
    successes_left_in_bootloader += result.successes_left_in_bootloader;
    for (const std::string& text : result.problems) {
        failures.push_back(scenario + ": " + text);
    }
    if (!result.recovered && result.problems.empty()) {
        failures.push_back(scenario + ": not recovered");
    }
}

std::string SweepSummary::line() const {
    return name + ": " + std::to_string(recovered) + "/" + std::to_string(scenarios) +
           " recovered, " + std::to_string(false_successes) + " false successes, at most " +
           std::to_string(most_blocks_rewritten) + " blocks rewritten by a rerun, at most " +
           std::to_string(most_reruns) + (most_reruns == 1 ? " rerun" : " reruns") +
           (successes_left_in_bootloader == 0
                ? ""
                : ", " + std::to_string(successes_left_in_bootloader) +
                      (successes_left_in_bootloader == 1 ? " verified success"
                                                         : " verified successes") +
                      " left in the bootloader");
}

namespace {

std::string sweep_name(Start start, const char* what) {
    return start == Start::application ? std::string(what)
                                       : std::string(start_text(start)) + ", " + what;
}

void add_single_cut(SweepSummary& summary, Start start, const Cut& cut) {
    summary.add(cut_text(cut),
                run_scenario(start, 1, [&](std::uint32_t, const std::vector<std::uint16_t>&) {
                    return cut;
                }));
}

}  // namespace

SweepSummary sweep_every_command(Start start, CutKind kind, std::uint32_t stride) {
    SweepSummary summary;
    summary.name =
        sweep_name(start, kind == CutKind::before ? "cut before command" : "cut after command");
    const std::vector<std::uint16_t> clean = clean_update_commands(start);
    const auto last = static_cast<std::uint32_t>(clean.size());
    for (std::uint32_t command = 1; command <= last; command += stride) {
        add_single_cut(summary, start, Cut{kind, command, 0});
    }
    return summary;
}

SweepSummary sweep_torn_writes(Start start, std::uint32_t block_stride) {
    SweepSummary summary;
    summary.name = sweep_name(start, "torn block write");
    const std::vector<std::uint16_t> words = clean_update_commands(start);
    std::uint32_t write = 0;
    for (std::uint32_t at = 0; at < words.size(); ++at) {
        // The first packet of each block write.
        if (words[at] != kCmdWriteBlock || (at > 0 && words[at - 1] == kCmdWriteBlock)) {
            continue;
        }
        if (write++ % block_stride != 0) {
            continue;
        }
        const std::uint32_t first = at + 1;  // commands count from 1
        std::vector<Cut> cuts;
        for (std::uint32_t reached = 0; reached < kPacketsPerBlockWrite; ++reached) {
            cuts.push_back({CutKind::before, first + reached, 0});
        }
        for (const std::uint32_t bytes : kTornBytes) {
            cuts.push_back({CutKind::torn, first + kPacketsPerBlockWrite - 1, bytes});
        }
        for (const Cut& cut : cuts) {
            add_single_cut(summary, start, cut);
        }
    }
    return summary;
}

ScenarioResult run_seed(std::uint64_t seed) {
    Random random(seed);
    const std::uint32_t cut_runs = 1 + random.below(kMaxRandomCuts);
    return run_scenario(
        Start::application, cut_runs,
        [&](std::uint32_t, const std::vector<std::uint16_t>& expected) {
            const auto kind = static_cast<CutKind>(random.below(3));
            if (kind != CutKind::torn) {
                return Cut{kind, 1 + random.below(static_cast<std::uint32_t>(expected.size())), 0};
            }
            std::vector<std::uint32_t> writes;
            for (std::uint32_t at = 0; at < expected.size(); ++at) {
                if (expected[at] == kCmdWriteBlock) {
                    writes.push_back(at + 1);
                }
            }
            if (writes.empty()) {  // nothing to tear: cut the power as some command arrives
                return Cut{CutKind::before,
                           1 + random.below(static_cast<std::uint32_t>(expected.size())), 0};
            }
            const std::uint32_t command =
                writes[random.below(static_cast<std::uint32_t>(writes.size()))];
            return Cut{CutKind::torn, command, random.below(kChunkBytes)};
        });
}

SweepSummary sweep_random(std::uint64_t seed, std::uint32_t runs) {
    SweepSummary summary;
    summary.name = "random cuts";
    for (std::uint32_t i = 0; i < runs; ++i) {
        const std::uint64_t scenario_seed = seed + i;
        const ScenarioResult result = run_seed(scenario_seed);
        summary.add("seed " + std::to_string(scenario_seed), result);
        if (!result.recovered) {
            summary.failing_seeds.push_back(scenario_seed);
        }
    }
    return summary;
}

}  // namespace cartflash::powercut
