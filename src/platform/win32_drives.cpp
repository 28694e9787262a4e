// The Windows drives: the system's drive letters, whether one is removable, and the sector size
// of each as the system reports it.
#include "platform/win32_parts.h"

namespace cartflash {

namespace {

// The bytes per sector the system reports for the drive whose root is "X:".
std::uint32_t reported_sector_size(std::size_t index) {
    const std::array<char, 4> root{static_cast<char>('A' + index), ':', '\\', '\0'};
    DWORD sectors_per_cluster = 0;
    DWORD bytes_per_sector = 0;
    DWORD free_clusters = 0;
    DWORD clusters = 0;
    if (!GetDiskFreeSpaceA(root.data(), &sectors_per_cluster, &bytes_per_sector, &free_clusters,
                           &clusters)) {
        return kFallbackSectorSize;
    }
    return usable_sector_size(bytes_per_sector);
}

}  // namespace

std::optional<std::size_t> drive_index(const char* path) {
    if (path == nullptr || path[0] == '\0' || path[1] != ':' || path[2] != '\\') {
        return std::nullopt;
    }
    const char letter = path[0];
    if (letter >= 'A' && letter <= 'Z') {
        return static_cast<std::size_t>(letter - 'A');
    }
    if (letter >= 'a' && letter <= 'z') {
        return static_cast<std::size_t>(letter - 'a');
    }
    return std::nullopt;
}

bool Win32Drives::is_removable(char letter) {
    const std::array<char, 3> root{letter, ':', '\0'};
    return GetDriveTypeA(root.data()) == DRIVE_REMOVABLE;
}

std::uint32_t Win32Drives::sector_size(const std::optional<std::size_t>& drive) {
    if (!drive.has_value()) {
        return kFallbackSectorSize;
    }
    std::uint32_t& known = sector_sizes_[*drive];
    if (known == 0) {
        known = reported_sector_size(*drive);
    }
    return known;
}

}  // namespace cartflash
