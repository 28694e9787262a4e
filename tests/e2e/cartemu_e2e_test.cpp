// cartemu's --ready-fd, which the harness (MountedDevice) and scripts/lib.sh wait on: the line
// comes only once the volume is mounted, and a start that is refused closes the descriptor
// without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mounted_device.h"
#include "platform/linux_drives.h"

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

}  // namespace
}  // namespace cartflash::e2e
