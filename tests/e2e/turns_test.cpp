// The turns that the end-to-end tests take where they have no namespaces of their own: the
// lock is taken only in a folder of the user's own, and never through a link another planted.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "mounted_device.h"

namespace cartflash::e2e {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

class Turns : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "cartflash-turns.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        scratch_ = pattern;
        folder_ = scratch_ / "turns";
        victim_ = scratch_ / "victim";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
    }

    fs::path scratch_;
    fs::path folder_;  // the folder the turns are taken in
    fs::path victim_;  // where a planted link points
};

TEST_F(Turns, AreTakenInAFolderOfTheUsersOwn) {
    const Turn turn = take_turns(folder_);
    ASSERT_GE(turn.lock, 0) << turn.error;
    struct stat status {};
    ASSERT_EQ(::lstat(folder_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700U);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder_ / "e2e.lock")));
    // Held: nobody else gets it meanwhile.
    const int other = ::open((folder_ / "e2e.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
    ::close(turn.lock);
}

TEST_F(Turns, AreRefusedWhereAnotherCouldHavePlantedALink) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder, const fs::path& victim)> plant;
        bool root_only;
    };
    const Case cases[] = {
        {"the folder a link to another folder",
         [](const fs::path& folder, const fs::path& victim) {
             fs::create_directory(victim);
             fs::permissions(victim, fs::perms::owner_all);
             fs::create_directory_symlink(victim, folder);
         },
         false},
        {"the folder open to others",
         [](const fs::path& folder, const fs::path&) {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::all);
         },
         false},
        {"the lock file a link",
         [](const fs::path& folder, const fs::path& victim) {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::owner_all);
             fs::create_symlink(victim, folder / "e2e.lock");
         },
         false},
        {"the folder another user's",
         [](const fs::path& folder, const fs::path&) {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::owner_all);
             ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.root_only && ::geteuid() != 0) {
            continue;  // only root can give a folder away
        }
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        fs::remove_all(victim_, ignored);
        c.plant(folder_, victim_);
        const Turn turn = take_turns(folder_);
        EXPECT_LT(turn.lock, 0);
        EXPECT_NE(turn.error.find(folder_.string()), std::string::npos) << turn.error;
        // Nothing was made where the link points.
        EXPECT_FALSE(fs::exists(victim_ / "e2e.lock"));
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(victim_)));
        if (turn.lock >= 0) {
            ::close(turn.lock);
        }
    }
}

}  // namespace
}  // namespace cartflash::e2e
