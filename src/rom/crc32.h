// zlib's CRC-32 (the one of ZIP, PNG and No-Intro DATs), for the models' header checks and the
// digests. zlib is portable: no platform header comes with it.
#pragma once

#include <cstdint>
#include <span>

namespace cartflash::rom {

// The CRC-32 of `data` continued from `crc` (0 to start).
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data);

// The CRC-32 of one buffer.
std::uint32_t crc32_of(std::span<const std::uint8_t> data);

}  // namespace cartflash::rom
