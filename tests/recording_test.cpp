// Recordings: the record layer over the emulated device (what a recorded update holds, in
// order), the JSON lines read back (and malformed ones refused in one line), and the command
// line as the header keeps it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "platform/recording_platform.h"
#include "platform/session_recording.h"
#include "recording/recording.h"

namespace cartflash {
namespace {

using recording::Kind;

// Joins the lines it is given, each ended by a newline, so `text` can go straight to
// `read_recording` once a header line stands in front. While `full` is set every write fails and
// `text` stays as it was.
class MemorySink final : public RecordSink {
public:
    bool write_line(std::string_view line) override {
        if (full) {
            return false;
        }
        text += line;
        text += '\n';
        return true;
    }
    std::string text;
    bool full = false;
};

// Moves on by 10 µs at each reading, the first giving 10, so no two readings are equal and a test
// can demand strictly rising times without depending on the host's speed.
class StepClock final : public RecordClock {
public:
    std::uint64_t now_us() override { return now_ += kStepUs; }

private:
    static constexpr std::uint64_t kStepUs = 10;
    std::uint64_t now_ = 0;
};

// Fixed and not zero, so a recorded error number can be traced to `fixed_error` and not to
// whatever the host's last error happens to be.
constexpr int kRecordedErrno = 2;
int fixed_error() {
    return kRecordedErrno;
}
// Nothing to reset: `fixed_error` keeps no state between calls.
void no_clear() {}

// The recorder puts only operations and the exit line into the sink, so each test that reads a
// recording back puts this header in front itself.
const recording::Header kHeader{
    "cartflash", "1.0.0", "linux", {"cartflash", "--record", "r"}, "2026-12-19T03:47:00Z"};

// Puts the recorder between the program and the emulated device. `record_update` covers the plain
// run; tests that need a fault or a full sink build their own recorder, because those must be set
// after `plug_in` and before the first recorded call.
class RecordingTest : public testing::DeviceTest {
protected:
    // The program run once over the record layer on the emulated device; the recording read
    // back.
    recording::Recording record_update(emulator::Options options = {}) {
        Platform& device = plug_in(std::move(options));
        sink_.text = recording::header_line(kHeader) + "\n";
        RecordingPlatform recorder(device, sink_, clock_, SystemError{fixed_error, no_clear});
        {
            const ScopedPlatform recorded(recorder);
            // The update runs while the argument is evaluated, so the exit line lands after its
            // last operation; the reader refuses a recording that goes on after its exit line.
            recorder.record_exit(run_update());
        }
        std::string error;
        std::optional<recording::Recording> read = recording::read_recording(sink_.text, error);
        EXPECT_TRUE(read.has_value()) << error;
        // A recording that can't be read has already failed the test above; the empty one returned
        // has no exit status, which stops the caller at its own assertion.
        return read.value_or(recording::Recording{});
    }

    // Members of the fixture, so both outlive the recorders, which are locals of the tests.
    MemorySink sink_;
    StepClock clock_;
};

// The emulated device's calls that are device operations, one a call ("open failed" follows
// its "open ..." and is no call of its own).
std::vector<std::string> device_calls(const std::vector<std::string>& calls) {
    std::vector<std::string> kept;
    for (const std::string& call : calls) {
        // An entry ending in " failed" is the result of the call before it, except one that starts
        // with "lock", which is the call's own entry and has to be counted.
        const bool outcome = call.ends_with(" failed") && !call.starts_with("lock");
        if (call != "format" && call != "console" && call != "input" && !outcome) {
            kept.push_back(call);
        }
    }
    return kept;
}

TEST_F(RecordingTest, AnUpdateIsRecordedCallForCallWithItsBytesAndEndsWithItsStatus) {
    const recording::Recording recorded = record_update(in_bootloader());
    EXPECT_EQ(recorded.header.program, "cartflash");
    ASSERT_EQ(recorded.exit_status, 0);

    // One operation per device call of the platform, in the same order.
    const std::vector<std::string> calls = device_calls(device().calls());
    ASSERT_FALSE(calls.empty());
    // Fatal on a mismatch, since the loop below indexes both lists with one counter.
    ASSERT_EQ(recorded.operations.size(), calls.size());
    std::uint64_t last_time = 0;
    std::vector<std::uint8_t> sent;
    // A file read before any seek starts at 0, the value the map gives a new key.
    std::map<std::uint32_t, std::uint32_t> position;  // by the recording's file number
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const recording::Operation& operation = recorded.operations[i];
        SCOPED_TRACE(calls[i]);
        EXPECT_EQ(operation.number, i + 1);
        EXPECT_GT(operation.time_us, last_time);
        last_time = operation.time_us;
        const std::string kind(recording::kKindNames[static_cast<std::size_t>(operation.kind)]);
        // An entry without a space is taken whole: `find` gives `npos`, and `substr` then runs to
        // the end.
        const std::string call = calls[i].substr(0, calls[i].find(' '));
        // The one call whose name differs between the two lists: the emulated device logs
        // "present" where the recording says "drives".
        const std::string expected = call == "present" ? "drives" : call;
        EXPECT_EQ(kind, expected);
        if (operation.kind == Kind::write) {
            sent.insert(sent.end(), operation.data.begin(), operation.data.end());
            EXPECT_EQ(operation.count, operation.length);
        }
        if (operation.kind == Kind::seek) {
            position[operation.file] = operation.offset;
        }
        if (operation.kind == Kind::read) {
            EXPECT_EQ(operation.data.size(), operation.count);
            // Reads move the position as well as seeks: after a seek to 0x8000 and a read of 512
            // bytes, a second read without a seek must be recorded at 0x8200.
            EXPECT_EQ(operation.offset, position[operation.file]) << "where the seek put it";
            position[operation.file] += operation.count;
        }
    }
    // Every byte the device took is in the recording's writes.
    std::vector<std::uint8_t> received;
    for (const auto& command : device().commands()) {
        received.insert(received.end(), command.packet.begin(), command.packet.end());
    }
    // Both sides are joined into one stream, so it doesn't matter how packets are divided into
    // writes, but a missing, extra or reordered byte fails.
    EXPECT_EQ(sent, received);
}

TEST_F(RecordingTest, AFailedOpenHasItsErrorNumberAndNoFileAndTheLockItsOutcome) {
    Platform& emulated = plug_in();
    device().faults.status_unopenable = true;
    device().faults.lock_refused = LockOutcome::busy;
    RecordingPlatform recorder(emulated, sink_, clock_, SystemError{fixed_error, no_clear});
    const ScopedPlatform recorded(recorder);
    EXPECT_EQ(recorder.lock_devices(), LockOutcome::busy);
    EXPECT_EQ(recorder.open_for_reading("E:\\T-DRIVER.DMP"), kNoFile);
    std::string error;
    const std::optional<recording::Recording> read =
        recording::read_recording(recording::header_line(kHeader) + "\n" + sink_.text, error);
    ASSERT_TRUE(read.has_value()) << error;
    ASSERT_EQ(read->operations.size(), 2u);
    EXPECT_EQ(read->operations[0].outcome, "busy");
    const recording::Operation& open = read->operations[1];
    EXPECT_EQ(open.kind, Kind::open);
    EXPECT_FALSE(open.result);
    EXPECT_EQ(open.error, static_cast<std::uint32_t>(kRecordedErrno));
    EXPECT_EQ(open.file, 0u);
    EXPECT_EQ(open.path, "E:\\T-DRIVER.DMP");
    EXPECT_FALSE(read->exit_status.has_value()) << "no exit line: cut short";
}

// The sink refuses from the first line on. The update must still return 0, and the loss shows only
// in the recorder's `ok()`.
TEST_F(RecordingTest, AFullSinkIsToldAndTheProgramGoesOn) {
    Platform& emulated = plug_in(in_bootloader());
    sink_.full = true;
    RecordingPlatform recorder(emulated, sink_, clock_, SystemError{});
    const ScopedPlatform recorded(recorder);
    EXPECT_EQ(run_update(), 0);
    EXPECT_FALSE(recorder.ok());
    EXPECT_FALSE(device().commands().empty()) << "the update ran all the same";
}

// Each operation gets every field filled in, whether or not its kind uses it. The comparison is
// therefore between written lines and not between structs: a field that a kind's line leaves out
// can't come back from reading.
TEST(RecordingLines, EveryKindReadsBackAsWritten) {
    std::vector<recording::Operation> operations(recording::kKindNames.size());
    for (std::size_t i = 0; i < operations.size(); ++i) {
        recording::Operation& operation = operations[i];
        // Numbers must run from 1 without a gap and times must not fall, or the reader refuses the
        // text before any field is compared.
        operation.number = i + 1;
        operation.time_us = i * 5;
        operation.kind = static_cast<Kind>(i);
        operation.result = true;
        operation.drive = 'E';
        operation.mask = 1u << 4;
        operation.path = "E:\\CMD.CMD";
        operation.file = 3;
        operation.offset = 0x8000;
        operation.outcome = "busy";
        operation.ms = 300;
        // Both transfers are short, to keep length and count apart: the read asks for 4 bytes and
        // gets the 3 in `data`, while the write offers those 3 and has 2 accepted. A read's data
        // matches its count, a write's its length.
        if (operation.kind == Kind::read || operation.kind == Kind::write) {
            operation.data = {0x5A, 0x00, 0xFF};
            operation.length = 4;
            operation.count = operation.kind == Kind::read ? 3 : 2;
            if (operation.kind == Kind::write) {
                operation.length = 3;
            }
        }
    }
    std::string text = recording::header_line(kHeader) + "\n";
    for (const recording::Operation& operation : operations) {
        text += recording::operation_line(operation) + "\n";
    }
    text += recording::exit_line(3, 99) + "\r\n";  // as a Windows editor leaves it
    std::string error;
    const std::optional<recording::Recording> read = recording::read_recording(text, error);
    ASSERT_TRUE(read.has_value()) << error;
    EXPECT_EQ(read->header.command_line, kHeader.command_line);
    EXPECT_EQ(read->exit_status, 3);
    ASSERT_EQ(read->operations.size(), operations.size());
    for (std::size_t i = 0; i < operations.size(); ++i) {
        SCOPED_TRACE(recording::kKindNames[i]);
        EXPECT_EQ(recording::operation_line(read->operations[i]),
                  recording::operation_line(operations[i]));
    }
}

TEST(RecordingLines, MalformedInputIsRefusedInOneLine) {
    const std::string header = recording::header_line(kHeader) + "\n";
    // A valid first operation, number 1 at 5 µs, for the cases that go wrong afterwards: number 3
    // next leaves a gap, and number 2 at 4 µs goes back in time.
    const std::string open =
        R"({"n":1,"t_us":5,"op":"open","path":"E:\\T-DRIVER.DMP","file":1,"result":true,"errno":0})";
    const struct {
        const char* name;
        std::string text;
        const char* error_begins;
    } cases[] = {
        {"empty", "", "empty"},
        {"no JSON", "hello\n", "line 1: not a JSON object"},
        {"another format", R"({"recording":"cartflash","format":2})", "line 1: not a cartflash"},
        {"unknown op", header + R"({"n":1,"t_us":0,"op":"dance"})", "line 2: no known op"},
        {"numbers skip", header + open + "\n" + R"({"n":3,"t_us":6,"op":"unlock"})",
         "line 3: operation numbered 3"},
        {"time goes back", header + open + "\n" + R"({"n":2,"t_us":4,"op":"unlock"})",
         "line 3: the time goes back"},
        {"odd hex",
         header +
             R"({"n":1,"t_us":0,"op":"write","file":1,"length":1,"data":"5","result":true,"count":1,"errno":0})",
         "line 2: data is no hexadecimal"},
        {"count beyond data",
         header +
             R"({"n":1,"t_us":0,"op":"read","file":1,"offset":0,"length":4,"result":true,"count":4,"errno":0,"data":"00"})",
         "line 2: a read's count"},
        {"negative number", header + R"({"n":1,"t_us":0,"op":"drives","mask":-1})",
         "line 2: no mask"},
        {"after the exit", header + R"({"exit":0,"t_us":0})" + "\n" + open, "line 3: more after"},
        {"blank line inside", header + "\n" + open, "line 2: empty line"},
        {"deep nesting", header + std::string(10000, '[') + std::string(10000, ']'),
         "line 2: not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(recording::read_recording(c.text, error).has_value());
        EXPECT_TRUE(error.starts_with(c.error_begins)) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// Paths are cut to their last part at either kind of slash, whatever the host, and also behind the
// "=" of an option. A drive root has nothing after its slash, so "E:\" becomes "E:" and not an
// empty argument; arguments without a slash stay as they are.
TEST(RecordedCommandLine, KeepsNoFolderOfTheHost) {
    const std::vector<const char*> argv = {"/home/alice/bin/cartdump",
                                           "--record",
                                           "/home/alice/report.jsonl",
                                           "dump",
                                           "-o",
                                           "C:\\Users\\alice\\rom.z64",
                                           "--dat=/home/alice/n64.dat",
                                           "--drive",
                                           "E:\\",
                                           "--size",
                                           "0x101000"};
    EXPECT_EQ(
        recorded_command_line(argv),
        (std::vector<std::string>{"cartdump", "--record", "report.jsonl", "dump", "-o", "rom.z64",
                                  "--dat=n64.dat", "--drive", "E:", "--size", "0x101000"}));
}

}  // namespace
}  // namespace cartflash
