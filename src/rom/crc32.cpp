// zlib's CRC-32 over spans of any length.
#include "rom/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace cartflash::rom {

// zlib takes at most an unsigned int of bytes a call.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
    uLong value = crc;
    while (!data.empty()) {
        const std::size_t piece =
            std::min<std::size_t>(data.size(), std::numeric_limits<uInt>::max());
        value = ::crc32(value, data.data(), static_cast<uInt>(piece));
        data = data.subspan(piece);
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t crc32_of(std::span<const std::uint8_t> data) {
    return crc32_update(0, data);
}

}  // namespace cartflash::rom
