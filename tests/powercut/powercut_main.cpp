// powercut: runs the power-cut sweeps over the update against the emulated device and prints
// one summary line per sweep; exits 1 when any scenario did not recover.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "cartflash/update_tool.h"
#include "powercut/sweep.h"

namespace {

using namespace cartflash::powercut;

constexpr std::uint64_t kDefaultSeed = 1;
constexpr std::uint32_t kDefaultRuns = 1000;
constexpr std::size_t kFailuresShown = 20;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: powercut [--sweep NAME] [--from START] [--seed N] [--runs N]\n"
    "\n"
    "Runs cartflash's update against the emulated device, to application 313, with the\n"
    "power cut at every command, and runs it again until it reports success; prints one line\n"
    "per sweep: scenarios recovered, false successes, the most blocks a rerun rewrote, the\n"
    "most reruns needed. Exits 1 when any scenario did not recover, 2 on bad arguments.\n"
    "\n"
    "  --sweep NAME  before  cut as each command arrives (it does not run)\n"
    "                after   cut after each command ran, before its reply is read\n"
    "                torn    each block write cut before its 1st to 4th packet, and with its\n"
    "                        last packet's data torn\n"
    "                random  scenarios of one to five cuts of random kinds at random commands\n"
    "                        (from application 312 only)\n"
    "                all     every sweep above (the default)\n"
    "  --from START  application  application 312, handed over to its bootloader first\n"
    "                bootloader   the bootloader entered by hand, boot flag clear, over the\n"
    "                             old application\n"
    "                all          both (the default)\n"
    "  --seed N      first seed of the random sweep; scenario i uses seed N + i (default 1)\n"
    "  --runs N      scenarios of the random sweep (default 1000)\n"
    "  --help        this text\n";

std::optional<std::uint64_t> number(const char* text) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || text[0] == '-') {
        return std::nullopt;
    }
    return value;
}

const char* start_name(Start start) {
    return start == Start::application ? "application" : "bootloader";
}

bool known_sweep(std::string_view name) {
    if (name == "all") {
        return true;
    }
    for (const char* known : kSweepNames) {
        if (name == known) {
            return true;
        }
    }
    return false;
}

// Prints the sweep's line (with its time) and its first failures. Result: whether every
// scenario recovered.
bool report(const SweepSummary& summary, std::chrono::steady_clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    std::printf("%s (%.1f s)\n", summary.line().c_str(), seconds);
    std::string details;
    for (std::size_t i = 0; i < summary.failures.size() && i < kFailuresShown; ++i) {
        details += "  " + summary.failures[i] + "\n";
    }
    if (summary.failures.size() > kFailuresShown) {
        details +=
            "  ... and " + std::to_string(summary.failures.size() - kFailuresShown) + " more\n";
    }
    if (!summary.failing_seeds.empty()) {
        details += "  failing seeds:";
        for (const std::uint64_t seed : summary.failing_seeds) {
            details += " " + std::to_string(seed);
        }
        details += "\n";
    }
    std::fputs(details.c_str(), stdout);
    std::fflush(stdout);
    return summary.passed();
}

}  // namespace

int main(int argc, char** argv) {
    std::string sweep = "all";
    std::string from = "all";
    std::uint64_t seed = kDefaultSeed;
    std::uint32_t runs = kDefaultRuns;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--sweep") {
            if (value == nullptr || !known_sweep(value)) {
                std::fprintf(stderr,
                             "powercut: --sweep takes before, after, torn, random or all\n");
                return kExitUsage;
            }
            sweep = value;
        } else if (arg == "--from") {
            if (value == nullptr ||
                (std::strcmp(value, "application") != 0 && std::strcmp(value, "bootloader") != 0 &&
                 std::strcmp(value, "all") != 0)) {
                std::fprintf(stderr, "powercut: --from takes application, bootloader or all\n");
                return kExitUsage;
            }
            from = value;
        } else if (arg == "--seed") {
            const auto parsed = number(value);
            if (!parsed) {
                std::fprintf(stderr, "powercut: --seed takes a non-negative whole number\n");
                return kExitUsage;
            }
            seed = *parsed;
        } else if (arg == "--runs") {
            const auto parsed = number(value);
            if (!parsed || *parsed == 0 || *parsed > UINT32_MAX) {
                std::fprintf(stderr, "powercut: --runs takes a whole number from 1\n");
                return kExitUsage;
            }
            runs = static_cast<std::uint32_t>(*parsed);
        } else {
            std::fputs(
                ("powercut: unknown argument '" + std::string(arg) + "' (see --help)\n").c_str(),
                stderr);
            return kExitUsage;
        }
        ++i;
    }
    if (!cartflash::FirmwareIsDevelopmentPayload) {
        std::fprintf(stderr,
                     "powercut: this build embeds a real payload; the emulated device takes only "
                     "the development payload\n");
        return kExitUsage;
    }

    bool all_passed = true;
    const auto timed = [&](auto&& run) {
        const auto began = std::chrono::steady_clock::now();
        const SweepSummary summary = run();
        all_passed = report(summary, std::chrono::steady_clock::now() - began) && all_passed;
    };
    for (const Start start : kStarts) {
        // The random sweep starts from application 312 only.
        if ((from != "all" && from != start_name(start)) ||
            (sweep == "random" && start != Start::application)) {
            continue;
        }
        const std::string line = "update " + std::string(start_text(start)) + ": " +
                                 std::to_string(clean_update_commands(start).size()) +
                                 " device commands\n";
        std::fputs(line.c_str(), stdout);
        if (sweep == "all" || sweep == "before") {
            timed([&] { return sweep_every_command(start, CutKind::before); });
        }
        if (sweep == "all" || sweep == "after") {
            timed([&] { return sweep_every_command(start, CutKind::after); });
        }
        if (sweep == "all" || sweep == "torn") {
            timed([&] { return sweep_torn_writes(start); });
        }
        if ((sweep == "all" || sweep == "random") && start == Start::application) {
            timed([&] { return sweep_random(seed, runs); });
        }
    }
    return all_passed ? 0 : kExitFailed;
}
