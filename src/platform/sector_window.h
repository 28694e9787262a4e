// The sectors an uncached read must move. Reads that bypass the system's cache must start on
// a sector boundary and cover whole sectors of the drive, so a read of any length at any
// position is done as one read of the window of whole sectors around it, from which the asked
// part is copied out, through a bounce buffer aligned as the drive wants. Both OSes use this; it
// knows nothing of any OS, so that its arithmetic is tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace cartflash {

// The alignment taken when the system does not say what the drive's sector is: a multiple of
// every sector size in use (512 and 4096 bytes).
inline constexpr std::uint32_t kFallbackSectorSize = 4096;

// The range of sector sizes believed when a system reports one: from the smallest sector of any
// disk to the largest logical block a Linux block device may have.
inline constexpr std::uint32_t kSmallestSectorSize = 512;
inline constexpr std::uint32_t kLargestSectorSize = 65536;

// The sector size to align to, from what the system reported: a power of two within the range
// above is taken as it is; anything else (0 for "not known", a bogus figure) gives the fallback.
constexpr std::uint32_t usable_sector_size(std::uint64_t reported) {
    const bool power_of_two = reported != 0 && (reported & (reported - 1)) == 0;
    if (!power_of_two || reported < kSmallestSectorSize || reported > kLargestSectorSize) {
        return kFallbackSectorSize;
    }
    return static_cast<std::uint32_t>(reported);
}

// The whole sectors that hold `length` bytes at `position`.
struct SectorWindow {
    std::uint64_t start = 0;  // position of the first sector
    std::uint64_t lead = 0;   // bytes of it before `position`
    std::uint64_t span = 0;   // bytes of whole sectors from `start` up to and past the range
    bool operator==(const SectorWindow&) const = default;
};

// `sector` must be a usable_sector_size(). An empty read has an empty span.
constexpr SectorWindow sector_window(std::uint64_t position, std::uint64_t length,
                                     std::uint32_t sector) {
    SectorWindow window;
    window.start = position - position % sector;
    window.lead = position - window.start;
    window.span = length == 0 ? 0 : (window.lead + length + sector - 1) / sector * sector;
    return window;
}

// A zero-filled buffer of `length` bytes whose start is aligned to `alignment` (a power of two,
// such as a usable_sector_size()): where uncached reads land before the asked part is copied
// out.
class AlignedBuffer {
public:
    AlignedBuffer(std::size_t length, std::uint32_t alignment) : storage_(length + alignment, 0) {
        void* start = storage_.data();
        std::size_t room = storage_.size();
        data_ = static_cast<std::uint8_t*>(std::align(alignment, length, start, room));
    }
    std::uint8_t* data() const { return data_; }

private:
    std::vector<std::uint8_t> storage_;
    std::uint8_t* data_ = nullptr;
};

}  // namespace cartflash
