// Mirror tests and the repeated-remainder address rule.
#include "rom/rom_mirror.h"

#include <algorithm>
#include <bit>

namespace cartflash::rom {

bool halves_equal(std::span<const std::uint8_t> data) {
    if (data.empty() || data.size() % 2 != 0) {
        return false;
    }
    const std::size_t half = data.size() / 2;
    return std::equal(data.begin(), data.begin() + half, data.begin() + half);
}

bool repeats_every(std::span<const std::uint8_t> data, std::size_t period) {
    if (period == 0 || data.size() % period != 0) {
        return false;
    }
    const auto first = data.first(period);
    for (std::size_t at = period; at < data.size(); at += period) {
        if (!std::equal(first.begin(), first.end(), data.begin() + at)) {
            return false;
        }
    }
    return true;
}

bool is_uniform(std::span<const std::uint8_t> data) {
    return data.empty() ||
           std::all_of(data.begin(), data.end(),
                       [first = data.front()](std::uint8_t b) { return b == first; });
}

std::uint32_t mirrored_offset(std::uint32_t size, std::uint32_t offset) {
    // Each round peels off the power-of-two part; what is left is a smaller ROM that repeats
    // over a space of that part's size.
    std::uint32_t base = 0;
    while (true) {
        const std::uint32_t whole = std::bit_floor(size);
        if (whole == size) {
            return base + offset % size;
        }
        offset %= 2 * whole;
        if (offset < whole) {
            return base + offset;
        }
        base += whole;
        offset -= whole;
        size -= whole;
    }
}

}  // namespace cartflash::rom
