// The host path that a device path stands for on Linux, `<mount point>/NAME`, for the tests
// and the fuzz target that hold split_device_path and the drive letters to it. The platform
// itself never opens this path: it opens NAME relative to the drive's root folder, once that
// folder is known to hold the drive's own filesystem.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/linux_drives.h"

namespace cartflash {

// Failure: nullopt when the path is malformed or its letter is absent.
inline std::optional<std::string> host_path(const DriveTable& table, std::string_view path) {
    const std::optional<DevicePath> split = split_device_path(path);
    if (!split.has_value() || !table[split->index].present) {
        return std::nullopt;
    }
    const std::string& folder = table[split->index].mount_point;
    return folder.ends_with('/') ? folder + split->relative : folder + "/" + split->relative;
}

}  // namespace cartflash
