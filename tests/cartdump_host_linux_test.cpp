// The Linux host of cartdump beside the portable cases: a full disk is told apart from other
// write failures (/dev/full answers every write with ENOSPC), and a mount point that is no
// drive gives no letter.
#include <gtest/gtest.h>

#include <vector>

#include "platform/host.h"

namespace cartflash::cartdump {
namespace {

TEST(LinuxHost, AFullDiskIsToldApartFromOtherFailures) {
    Host& host = native_host();
    const OutputHandle file = host.create_output("/dev/full");
    ASSERT_NE(file, kNoOutput);
    const std::vector<std::uint8_t> bytes(512, 0x5A);
    EXPECT_EQ(host.write_output(file, bytes), WriteOutcome::disk_full);
    host.abandon_output(file);
    EXPECT_EQ(host.write_output(kNoOutput, bytes), WriteOutcome::failed);
}

TEST(LinuxHost, AFolderThatIsNoDriveHasNoLetter) {
    EXPECT_EQ(native_host().drive_letter("/proc/self"), std::nullopt);
    EXPECT_EQ(native_host().drive_letter("/no/such/folder"), std::nullopt);
}

}  // namespace
}  // namespace cartflash::cartdump
