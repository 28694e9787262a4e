// Reading until two reads agree.
#include "cartdump/agreed_read.h"

#include <algorithm>
#include <vector>

#include "platform/host.h"

namespace cartflash::cartdump {

bool read_until_two_agree(const OnceRead& read, std::span<std::uint8_t> buffer, ReadCount& count,
                          std::span<const std::uint8_t> first) {
    // Counted up front, so a chunk whose read fails or is interrupted counts too.
    ++count.chunks;
    std::vector<std::vector<std::uint8_t>> reads;
    if (!first.empty()) {
        reads.emplace_back(first.begin(), first.end());
    }
    std::vector<std::uint8_t> again(buffer.size());
    while (static_cast<int>(reads.size()) < kMostReadsPerChunk) {
        if (host().interrupted() || !read(again)) {
            return false;
        }
        // A match with any earlier read will do, not just the previous one: A, B, A agrees on the
        // third.
        if (std::find(reads.begin(), reads.end(), again) != reads.end()) {
            std::copy(again.begin(), again.end(), buffer.begin());
            // The matching read isn't in `reads`, so size 1 means the second read agreed, 2 or
            // more a later one.
            if (reads.size() > 1) {
                ++count.read_again;
            }
            return true;
        }
        reads.push_back(again);
    }
    ++count.never_agreed;
    // push_back copied `again`, so it still holds the last read.
    std::copy(again.begin(), again.end(), buffer.begin());
    return true;
}

}  // namespace cartflash::cartdump
