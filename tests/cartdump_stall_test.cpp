// The watch over a reader that stops answering, on a virtual clock: the warning once one
// operation on the device's files has taken 10 s (during the wait, from the watcher's ticks, or
// at its end when no tick came), the outcome after it, and nothing for operations that answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cartdump/stall_watch.h"
#include "support/null_platform.h"

namespace cartflash::cartdump {
namespace {

class StallWatchTest : public ::testing::Test {
protected:
    std::uint64_t now_ms_ = 0;
    std::vector<std::string> lines_;
    StallWatch watch_{[this] { return now_ms_; },
                      [this](std::string_view line) { lines_.emplace_back(line); }};
};

const std::string kWarning = "the reader has not answered for 10 s at 0x10004000; waiting";

TEST_F(StallWatchTest, AnOperationThatAnswersInTimeSaysNothing) {
    watch_.at(0x10004000);
    for (int i = 0; i < 100; ++i) {
        watch_.begin();
        now_ms_ += 9000;
        watch_.tick(kStallTickMs);
        watch_.end(true);
    }
    EXPECT_TRUE(lines_.empty()) << "the time of many operations never adds up";
}

TEST_F(StallWatchTest, TheWarningComesDuringTheWaitAndTheOutcomeAtItsEnd) {
    watch_.at(0x10004000);
    watch_.begin();
    for (std::uint64_t waited = 0; waited < kStallWarningMs - kStallTickMs;
         waited += kStallTickMs) {
        watch_.tick(kStallTickMs);
    }
    EXPECT_TRUE(lines_.empty());
    watch_.tick(kStallTickMs);
    EXPECT_EQ(lines_, std::vector<std::string>{kWarning});
    watch_.tick(kStallTickMs);
    EXPECT_EQ(lines_.size(), 1U) << "said once";
    now_ms_ = 23500;
    watch_.end(true);
    EXPECT_EQ(lines_, (std::vector<std::string>{kWarning, "the reader answered after 23 s"}));
}

TEST_F(StallWatchTest, AnOperationThatTookTooLongIsToldAtItsEndWhenNoTickCame) {
    watch_.at(0x10004000);
    watch_.begin();
    now_ms_ = 31000;
    watch_.end(false);
    EXPECT_EQ(lines_,
              (std::vector<std::string>{kWarning, "the reader's operation failed after 31 s"}));
}

TEST_F(StallWatchTest, TicksBetweenOperationsCountForNone) {
    watch_.tick(kStallWarningMs * 2);
    watch_.begin();
    watch_.end(true);
    EXPECT_TRUE(lines_.empty());
}

TEST(StallWatchThreadTest, StopsAtOnceWhenItGoes) {
    StallWatch watch([] { return std::uint64_t{0}; }, [](std::string_view) {});
    { const StallWatchThread thread(watch); }  // joins without waiting out a tick
    SUCCEED();
}

// A platform whose reads each take `read_ms` on the virtual clock.
class SlowReads final : public testing::NullPlatform {
public:
    std::uint64_t now_ms = 0;
    std::uint64_t read_ms = 0;
    bool read(FileHandle, void*, std::uint32_t, std::uint32_t& count) override {
        now_ms += read_ms;
        count = 0;
        return true;
    }
};

TEST(WatchedPlatformTest, TimesEveryFileOperationOfThePlatformItWraps) {
    SlowReads slow;
    std::vector<std::string> lines;
    StallWatch watch([&slow] { return slow.now_ms; },
                     [&lines](std::string_view line) { lines.emplace_back(line); });
    WatchedPlatform watched(slow, watch);
    std::uint32_t count = 0;
    watch.at(0x10004000);
    slow.read_ms = 2000;
    EXPECT_TRUE(watched.read(kNoFile, nullptr, 0, count));
    EXPECT_TRUE(lines.empty());
    slow.read_ms = 12000;
    EXPECT_TRUE(watched.read(kNoFile, nullptr, 0, count));
    EXPECT_EQ(lines, (std::vector<std::string>{kWarning, "the reader answered after 12 s"}));
    EXPECT_EQ(watched.open_for_reading("E:\\STATUS.TXT"), kNoFile) << "passed on as it is";
    EXPECT_EQ(lines.size(), 2U);
}

}  // namespace
}  // namespace cartflash::cartdump
