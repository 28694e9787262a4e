// The native host services of cartdump on the OS the tests run on (Linux, or Windows under
// Wine): the output file's create, write, flush and rename, which must never replace a file
// unasked, removal and small input files.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/host.h"

namespace cartflash::cartdump {
namespace {

namespace fs = std::filesystem;

// Runs the native host against real files and checks the outcome on the disk itself. The fixture
// gives a case its own folder under the temporary directory, emptied before the case and removed
// after it. Cases set their scene with write_through_host, which takes a file through
// create_output, write_output and finish_output, then call the host and look at what is left. The
// contents are read back with a plain stream, so a fault in the host's own reading cannot hide one
// in its writing.
class NativeHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("cartdump-host-" +
                   std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A run that was cut off before TearDown leaves its folder behind. Removing a folder that
        // is not there is no error, so this also works the first time.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    // Binary mode keeps line ends and other bytes as they are on Windows. A file that cannot be
    // opened yields an empty string, so comparing it with an expected text fails.
    static std::string contents(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Writes `text` into `name` through the host, flushed and closed.
    bool write_through_host(const std::string& name, const std::string& text) {
        const OutputHandle file = native_host().create_output(path(name));
        if (file == kNoOutput) {
            return false;
        }
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        const bool written = native_host().write_output(file, bytes) == WriteOutcome::written;
        // finish_output stands first so that the handle is closed even after a failed write. The
        // other way round, && would skip the close, and Windows can refuse to delete a file that
        // is still open.
        return native_host().finish_output(file) && written;
    }

    fs::path folder_;
};

TEST_F(NativeHostTest, APartFileIsRenamedButNeverOverAnExistingFileUnasked) {
    Host& host = native_host();
    ASSERT_TRUE(write_through_host("rom.z64.part", "new bytes"));
    EXPECT_TRUE(host.rename_output(path("rom.z64.part"), path("rom.z64"), false));
    EXPECT_EQ(contents(path("rom.z64")), "new bytes");
    EXPECT_FALSE(host.exists(path("rom.z64.part")));

    ASSERT_TRUE(write_through_host("rom.z64.part", "newer"));
    EXPECT_FALSE(host.rename_output(path("rom.z64.part"), path("rom.z64"), false));
    EXPECT_EQ(contents(path("rom.z64")), "new bytes") << "the existing file is untouched";
    EXPECT_EQ(contents(path("rom.z64.part")), "newer");

    EXPECT_TRUE(host.rename_output(path("rom.z64.part"), path("rom.z64"), true));
    EXPECT_EQ(contents(path("rom.z64")), "newer");
    EXPECT_TRUE(host.remove_file(path("rom.z64")));
    EXPECT_FALSE(host.exists(path("rom.z64")));
    // Removing what is already gone counts as a failure, not as a quiet success.
    EXPECT_FALSE(host.remove_file(path("rom.z64")));
}

TEST_F(NativeHostTest, ACreatedFileStartsEmpty) {
    // The first text has 36 bytes and the second 5. If create_output kept the old content, "short"
    // would be followed by the last 31 bytes of the first text.
    ASSERT_TRUE(write_through_host("x.part", "a longer text left by an earlier run"));
    ASSERT_TRUE(write_through_host("x.part", "short"));
    EXPECT_EQ(contents(path("x.part")), "short");
}

TEST_F(NativeHostTest, SmallInputFilesAreReadWholeAndLargeOnesRefused) {
    Host& host = native_host();
    ASSERT_TRUE(write_through_host("n64.dat", "<datafile/>"));
    std::string error;
    EXPECT_EQ(host.read_file(path("n64.dat"), 100, error),
              std::optional<std::string>("<datafile/>"));
    // The text is 11 bytes long, so a limit of 100 admits it and a limit of 5 refuses it outright
    // instead of returning the first 5 bytes.
    EXPECT_FALSE(host.read_file(path("n64.dat"), 5, error).has_value());
    EXPECT_NE(error.find("larger than 5 bytes"), std::string::npos) << error;
    EXPECT_FALSE(host.read_file(path("missing.dat"), 100, error).has_value());
    EXPECT_NE(error.find("missing.dat"), std::string::npos) << error;
}

TEST_F(NativeHostTest, WhatIsAtAPathIsToldWithoutOpeningIt) {
    ASSERT_TRUE(write_through_host("rom.gb", "bytes"));
    fs::create_directory(path("folder"));
    const struct {
        const char* name;
        PathKind kind;
    } cases[] = {
        {"rom.gb", PathKind::regular_file},
        {"folder", PathKind::directory},
        {"missing.gb", PathKind::missing},
        {"missing-folder/rom.gb", PathKind::missing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(native_host().path_kind(path(c.name)), c.kind) << c.name;
    }
}

// A new file is created only where nothing is: a leftover of an earlier run is neither reused
// nor truncated, and every failure says why in the system's words.
TEST_F(NativeHostTest, ANewFileIsCreatedOnlyWhereNothingIs) {
    ASSERT_TRUE(write_through_host("leftover.part", "an earlier run's bytes"));
    fs::create_directory(path("folder"));
    // The two kinds of failure are kept apart: a file or a folder already at the name makes it
    // taken, while a missing parent folder is failed, as the name itself is free.
    const struct {
        const char* name;
        FileStatus status;
    } cases[] = {
        {"fresh.part", FileStatus::done},
        {"leftover.part", FileStatus::taken},
        {"folder", FileStatus::taken},
        {"missing-folder/x.part", FileStatus::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that each case starts with no handle; the one from
        // fresh.part would otherwise spoil the kNoOutput check of the next case.
        OutputHandle file = kNoOutput;
        const FileResult created = native_host().create_new(path(c.name), file);
        EXPECT_EQ(created.status, c.status);
        if (created.ok()) {
            ASSERT_NE(file, kNoOutput);
            const std::vector<std::uint8_t> bytes{'n', 'e', 'w'};
            EXPECT_TRUE(native_host().write_to(file, bytes).ok());
            EXPECT_TRUE(native_host().finish(file).ok());
            EXPECT_EQ(contents(path(c.name)), "new");
        } else {
            EXPECT_EQ(file, kNoOutput);
            EXPECT_FALSE(created.reason.empty()) << "a failure carries its reason";
        }
    }
    EXPECT_EQ(contents(path("leftover.part")), "an earlier run's bytes");
}

TEST_F(NativeHostTest, ARenameReplacesOnlyWhenAskedAndSaysWhenTheNameIsTaken) {
    Host& host = native_host();
    ASSERT_TRUE(write_through_host("a.part", "new"));
    ASSERT_TRUE(write_through_host("rom.gb", "old"));

    const FileResult refused = host.rename_new(path("a.part"), path("rom.gb"));
    EXPECT_EQ(refused.status, FileStatus::taken);
    EXPECT_FALSE(refused.reason.empty());
    EXPECT_EQ(contents(path("rom.gb")), "old");
    EXPECT_EQ(contents(path("a.part")), "new");

    EXPECT_TRUE(host.rename_new(path("a.part"), path("rom (2).gb")).ok());
    EXPECT_EQ(contents(path("rom (2).gb")), "new");
    EXPECT_EQ(host.path_kind(path("a.part")), PathKind::missing);

    EXPECT_TRUE(host.rename_over(path("rom (2).gb"), path("rom.gb")).ok());
    EXPECT_EQ(contents(path("rom.gb")), "new");

    // The earlier rename moved a.part away, so the source is missing. That is failed and not
    // taken, since nothing is at b.gb.
    const FileResult gone = host.rename_new(path("a.part"), path("b.gb"));
    EXPECT_EQ(gone.status, FileStatus::failed);
    EXPECT_FALSE(gone.reason.empty());
}

// Two runs of 32 random bytes are equal with a chance of 1 in 2 to the power 256. A source that
// reported success but left the arrays alone would leave both zero and fail here.
TEST(NativeHost, RandomBytesAreNotAllAlike) {
    std::array<std::uint8_t, 32> first{};
    std::array<std::uint8_t, 32> second{};
    ASSERT_TRUE(native_host().random_bytes(first));
    ASSERT_TRUE(native_host().random_bytes(second));
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace cartflash::cartdump
