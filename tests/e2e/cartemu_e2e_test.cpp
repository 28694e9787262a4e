// cartemu's --ready-fd, which the harness (MountedDevice) and scripts/lib.sh wait on: the line
// comes only once the volume is mounted, and a start that is refused closes the descriptor
// without it. And the command line's errors: one line, exit 2, nothing mounted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mounted_device.h"
#include "platform/linux_drives.h"
#include "process.h"

namespace cartflash::e2e {
namespace {

namespace fs = std::filesystem;

bool in_mount_table(const fs::path& mount_point) {
    const std::optional<std::string> table = read_text_file(kProcMountInfo);
    const std::vector<MountEntry> entries = mount_entries(table.value_or(""));
    return std::any_of(entries.begin(), entries.end(), [&](const MountEntry& entry) {
        return entry.mount_point == mount_point.string() &&
               entry.filesystem_type == kEmulatedDeviceType;
    });
}

TEST(CartemuReadyFd, SaysReadyOnceTheVolumeIsMountedAndARefusedStartClosesItUnwritten) {
    if (const std::string reason = skip_reason({}, true); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    MountedDevice device;
    ASSERT_TRUE(device.mount({})) << device.error();
    EXPECT_TRUE(in_mount_table(device.mount_point()));
    // Ended right after the line, cartemu unmounts the volume itself and exits with 0.
    EXPECT_TRUE(device.unmount());
    EXPECT_FALSE(in_mount_table(device.mount_point()));

    ASSERT_TRUE(device.mount({})) << device.error();
    EXPECT_TRUE(fs::exists(device.mount_point() / "T-DRIVER.DMP"));

    // A second volume on the same mount point is refused before anything is mounted.
    MountedDevice refused(device.mount_point().string());
    EXPECT_FALSE(refused.mount({}));
    EXPECT_NE(
        refused.error().find("cartemu ended before the volume was mounted: "
                             "cartemu: " +
                             device.mount_point().string() + " holds a cartemu volume already"),
        std::string::npos)
        << refused.error();
    EXPECT_TRUE(device.unmount());
}

// A wrong command line is refused before anything is tried, so FUSE need not be there.
TEST(CartemuCommandLine, AWrongOptionExits2InOneLineAndMountsNothing) {
    constexpr int kUsage = 2;
    constexpr std::chrono::seconds kDeadline{10};
    const fs::path mount_point = fs::temp_directory_path();
    struct Case {
        std::vector<std::string> words;
        const char* says;
    };
    const Case cases[] = {
        {{"--stale-blocks", "1,,2"}, "--stale-blocks: '1,,2' is not a list of block numbers"},
        {{"--state", "/nonexistent/folder/device.state"}, "is not in a folder that exists"},
        {{"--misc", "0x100"}, "--misc"},
        {{"--bogus"}, "unknown option --bogus"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{CARTFLASH_E2E_CARTEMU};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        argv.push_back(mount_point.string());
        const ProcessResult run = run_process(argv, "", kDeadline);
        SCOPED_TRACE(c.says);
        ASSERT_TRUE(run.started);
        EXPECT_EQ(run.exit_code, kUsage) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(in_mount_table(mount_point));
    }
}

}  // namespace
}  // namespace cartflash::e2e
