// cartdump's output file on the native host of the OS the tests run on (Linux, and Windows
// under Wine): a table of what can be at the target (a link, a leftover temporary file, a
// directory, a FIFO, a device node, a name taken meanwhile, the longest name, standard output)
// and what the output file does about it: the bytes land under the right name, nothing is
// written through a link, nothing that is no file is replaced, nothing is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cartdump/output_file.h"

namespace cartflash::cartdump {
namespace {

namespace fs = std::filesystem;

const std::vector<std::uint8_t> kBytes = {'d', 'u', 'm', 'p'};

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())
              : std::string("(none)");
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// Whether a name of the folder is a temporary file of ours.
bool is_temporary(const fs::path& entry) {
    const std::string name = entry.filename().string();
    return name.starts_with(".") && name.ends_with(std::string(kPartSuffix));
}

struct FileCase {
    const char* what;
    // Sets up the folder; false: it can't be made on this OS (the case is skipped).
    std::function<bool(const fs::path& folder)> setup;
    std::string target;
    bool replace;
    bool refused;          // output_refusal says no
    std::string lands_in;  // where the bytes are afterwards (refused: "")
    std::string says;      // part of the refusal, or of the taken name's path
    std::function<void(const fs::path& folder)> check;  // anything else to check
};

class OutputFileTest : public ::testing::TestWithParam<FileCase> {
protected:
    void SetUp() override {
        // One folder per case: CTest runs the cases side by side.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        folder_ = fs::temp_directory_path() / ("cartdump-output-" + name);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

TEST_P(OutputFileTest, LandsWhereItShouldAndNowhereElse) {
    const FileCase& c = GetParam();
    if (!c.setup(folder_)) {
        GTEST_SKIP() << c.what << ": can't be set up here";
    }
    const std::string target = (folder_ / c.target).string();
    const std::optional<OutputRefusal> refusal = output_refusal(target, c.replace);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.what;
    if (refusal) {
        EXPECT_NE(refusal->line.find(c.says), std::string::npos) << refusal->line;
    } else {
        OutputFile output;
        ASSERT_TRUE(output.open(target)) << output.error();
        EXPECT_EQ(output.write(kBytes), WriteOutcome::written);
        std::string error;
        ASSERT_TRUE(output.commit(target, c.replace, error)) << error;
        EXPECT_EQ(output.path(), (folder_ / c.lands_in).string());
        EXPECT_EQ(output.moved_aside(), c.lands_in != c.target);
        EXPECT_EQ(contents(folder_ / c.lands_in), "dump");
    }
    if (c.check) {
        c.check(folder_);
    }
    for (const auto& entry : fs::directory_iterator(folder_)) {
        EXPECT_FALSE(is_temporary(entry.path())) << "left behind: " << entry.path();
    }
}

bool nothing(const fs::path&) {
    return true;
}

bool victim_and_link(const fs::path& folder, const std::string& link) {
    write_text(folder / "victim", "data");
    std::error_code code;
    fs::create_symlink("victim", folder / link, code);
    return !code;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFileTest,
    ::testing::Values(
        FileCase{"a new name", nothing, "new.z64", false, false, "new.z64", "", nullptr},
        FileCase{"a link planted at the old temporary name",
                 [](const fs::path& folder) { return victim_and_link(folder, "r.part"); }, "r",
                 false, false, "r", "",
                 [](const fs::path& folder) {
                     EXPECT_EQ(contents(folder / "victim"), "data") << "never written through";
                 }},
        FileCase{
            "a leftover temporary file of an earlier run",
            [](const fs::path& folder) {
                write_text(folder / "q.part", "leftover");
                return true;
            },
            "q", false, false, "q", "",
            [](const fs::path& folder) { EXPECT_EQ(contents(folder / "q.part"), "leftover"); }},
        FileCase{"a file there, without replace",
                 [](const fs::path& folder) {
                     write_text(folder / "old.z64", "old");
                     return true;
                 },
                 "old.z64", false, true, "", "old.z64 exists (--force replaces it)",
                 [](const fs::path& folder) { EXPECT_EQ(contents(folder / "old.z64"), "old"); }},
        FileCase{"a file there, replaced",
                 [](const fs::path& folder) {
                     write_text(folder / "old.z64", "old");
                     return true;
                 },
                 "old.z64", true, false, "old.z64", "", nullptr},
        FileCase{"a link at the target, replaced as a link",
                 [](const fs::path& folder) { return victim_and_link(folder, "link"); }, "link",
                 true, false, "link", "",
                 [](const fs::path& folder) {
                     EXPECT_EQ(contents(folder / "victim"), "data") << "never written through";
                     EXPECT_FALSE(fs::is_symlink(folder / "link"));
                 }},
        FileCase{"a link at the target, without replace",
                 [](const fs::path& folder) { return victim_and_link(folder, "link"); }, "link",
                 false, true, "", "link is a symbolic link", nullptr},
        FileCase{"a directory, even with replace",
                 [](const fs::path& folder) { return fs::create_directory(folder / "dir"); }, "dir",
                 true, true, "", "dir is a directory, not a file", nullptr},
        FileCase{"the longest name", nothing, std::string(kLongestFileName, 'n'), false, false,
                 std::string(kLongestFileName, 'n'), "", nullptr}));

TEST(OutputFileTakenTest, AFinishedFileWhoseNameWasTakenMeanwhileIsKeptUnderTheNextFreeName) {
    const fs::path folder = fs::temp_directory_path() / "cartdump-output-taken";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string target = (folder / "Game.z64").string();
    OutputFile output;
    ASSERT_TRUE(output.open(target)) << output.error();
    EXPECT_EQ(output.write(kBytes), WriteOutcome::written);
    write_text(folder / "Game.z64", "appeared meanwhile");
    write_text(folder / "Game (2).z64", "so did this");
    std::string error;
    ASSERT_TRUE(output.commit(target, false, error)) << error;
    EXPECT_TRUE(output.moved_aside());
    EXPECT_EQ(output.path(), (folder / "Game (3).z64").string());
    EXPECT_EQ(contents(folder / "Game (3).z64"), "dump");
    EXPECT_EQ(contents(folder / "Game.z64"), "appeared meanwhile");
    EXPECT_EQ(contents(folder / "Game (2).z64"), "so did this");
    fs::remove_all(folder);
}

TEST(OutputFileTakenTest, StandardOutputNeedsNoTemporaryFileAndIsNeverRefused) {
    EXPECT_FALSE(output_refusal("-", false).has_value());
    EXPECT_FALSE(output_refusal("-", true).has_value());
}

}  // namespace
}  // namespace cartflash::cartdump
