// The recordings of tests/recordings/ played back against the real programs: cartemu
// --replay serves each one, the program it was made with runs with the recorded arguments,
// and the case passes when the replay met no divergence, played the whole recording, and the
// program's exit status is the recorded one. Any change to what a program sends fails here;
// tests/recordings/remake makes the recordings again when the change is meant.
//
// Built twice, as the other end-to-end cases: for the native programs and (under Wine, from
// scripts/windows-tests.sh) for the .exe files, which must send what the Linux programs sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mounted_device.h"
#include "process.h"
#include "recording/recording.h"

namespace cartflash::e2e {
namespace {

constexpr std::chrono::milliseconds kRunDeadline{60000};
constexpr const char* kAllowDevelopmentPayload = "CARTFLASH_DEVELOPMENT_PAYLOAD=1";

struct RecordedRun {
    std::string name;  // the file's name without .jsonl
    std::string path;
    std::string program;
    std::vector<std::string> arguments;  // after the program's name
    int exit_status = 0;
};

void PrintTo(const RecordedRun& run, std::ostream* out) {
    *out << run.name;
}

std::vector<RecordedRun> recorded_runs() {
    std::vector<RecordedRun> runs;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(CARTFLASH_E2E_RECORDINGS, error)) {
        if (entry.path().extension() != ".jsonl") {
            continue;
        }
        std::ifstream file(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        std::string why;
        const std::optional<recording::Recording> recording =
            recording::read_recording(text.str(), why);
        RecordedRun run{entry.path().stem().string(), entry.path().string(), {}, {}, -1};
        if (recording && !recording->header.command_line.empty()) {
            run.program = recording->header.program;
            run.arguments.assign(recording->header.command_line.begin() + 1,
                                 recording->header.command_line.end());
            run.exit_status = recording->exit_status.value_or(-1);
        }
        runs.push_back(std::move(run));
    }
    std::sort(runs.begin(), runs.end(),
              [](const RecordedRun& a, const RecordedRun& b) { return a.name < b.name; });
    return runs;
}

std::string run_name(const ::testing::TestParamInfo<RecordedRun>& run) {
    return run.param.name;
}

class RecordingReplay : public ::testing::TestWithParam<RecordedRun> {};

TEST_P(RecordingReplay, PlaysWholeWithoutDivergenceAndEndsWithTheRecordedStatus) {
    const RecordedRun& recorded = GetParam();
    ASSERT_TRUE(recorded.program == "cartflash" || recorded.program == "cartdump")
        << recorded.path << " is no readable recording of cartflash or cartdump";
    ASSERT_GE(recorded.exit_status, 0) << recorded.path << " holds no exit status";
    const bool cartflash = recorded.program == "cartflash";
    const Tool tool = tool_under_test(
        CARTFLASH_E2E_UNDER_WINE, cartflash ? CARTFLASH_E2E_CARTFLASH : CARTFLASH_E2E_CARTDUMP,
        cartflash ? "CARTFLASH_E2E_WINDOWS_EXE" : "CARTFLASH_E2E_CARTDUMP_EXE");
    if (const std::string reason = skip_reason(tool.skip, tool.private_namespace);
        !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    MountedDevice device(tool.mount_point);
    ASSERT_TRUE(device.mount({"--replay", recorded.path})) << device.error();

    // The recorded arguments, without --record (the replay is not recorded again), and with
    // the files they name placed in the test's folder.
    const fs::path folder = device.state_path().parent_path();
    std::vector<std::string> argv = tool.argv;
    for (std::size_t i = 0; i < recorded.arguments.size(); ++i) {
        const std::string& argument = recorded.arguments[i];
        if (argument == "--record") {
            ++i;
            continue;
        }
        argv.push_back(argument);
        if ((argument == "-o" || argument == "--output") && i + 1 < recorded.arguments.size()) {
            std::string path = (folder / recorded.arguments[++i]).string();
            if (tool.wine) {
                path = "Z:" + path;  // Wine's Z: is the Unix root
                std::replace(path.begin(), path.end(), '/', '\\');
            }
            argv.push_back(path);
        }
    }
    const ProcessResult run = run_process(argv, "\n", kRunDeadline, {kAllowDevelopmentPayload});
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.timed_out) << run.out;
    EXPECT_EQ(run.exit_code, recorded.exit_status) << run.out << run.err;
    EXPECT_TRUE(device.unmount()) << "the replay diverged or was not played whole:\n"
                                  << device.log_text();
    const std::string log = device.log_text();
    EXPECT_EQ(log.find(" diverged "), std::string::npos) << log;
    EXPECT_NE(log.find("whole=yes diverged=no"), std::string::npos) << log;
}

// A recording whose setup command differs from what the program sends by one byte of its seal:
// the replay says where, the program's send fails, and cartemu exits 1.
TEST(RecordingReplayDivergence, AChangedCommandByteFailsTheReplayAtThatOperation) {
    const Tool tool = tool_under_test(CARTFLASH_E2E_UNDER_WINE, CARTFLASH_E2E_CARTFLASH,
                                      "CARTFLASH_E2E_WINDOWS_EXE");
    if (const std::string reason = skip_reason(tool.skip, tool.private_namespace);
        !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    std::ifstream file(fs::path(CARTFLASH_E2E_RECORDINGS) / "second_update_refused.jsonl",
                       std::ios::binary);
    std::ostringstream original;
    original << file.rdbuf();
    std::string text = original.str();
    // The first write's last byte (the seal's low byte), one bit off.
    const std::size_t write = text.find("\"op\":\"write\"");
    ASSERT_NE(write, std::string::npos);
    const std::size_t data_end = text.find('"', text.find("\"data\":\"", write) + 8);
    char& digit = text[data_end - 1];
    digit = digit == '0' ? '1' : '0';
    const std::size_t number_at = text.rfind("{\"n\":", write) + 5;
    const std::string number = text.substr(number_at, text.find(',', number_at) - number_at);

    MountedDevice device(tool.mount_point);
    const fs::path changed = device.state_path().parent_path() / "changed.jsonl";
    std::ofstream(changed, std::ios::binary) << text;
    ASSERT_TRUE(device.mount({"--replay", changed.string()})) << device.error();
    const ProcessResult run =
        run_process(tool.argv, "\n", kRunDeadline, {kAllowDevelopmentPayload});
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(device.unmount()) << "cartemu exits 1 after a divergence";
    const std::string log = device.log_text();
    EXPECT_NE(log.find(" diverged operation=" + number + " recorded=\"write of 512 bytes"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("whole=no diverged=yes"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Recorded, RecordingReplay, ::testing::ValuesIn(recorded_runs()), run_name);

}  // namespace
}  // namespace cartflash::e2e
