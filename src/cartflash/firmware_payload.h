// The firmware payload the build embeds (cmake/firmware_payload.cmake): the image and the
// checksum each block reports once it holds it, with the flash layout they follow. A library
// of its own (cartflash_payload), so that the emulated device can start with the image the
// tool writes without linking the tool.
#pragma once

#include <array>
#include <cstdint>

namespace cartflash {

// ---- Flash layout and payload --------------------------------------------------------------

inline constexpr std::uint32_t kFlashBase = 0x08004000;  // block 0
inline constexpr std::uint32_t kFlashBlockSize = 1024;
inline constexpr std::uint32_t kFlashBlockCount = 30;
inline constexpr std::uint32_t kFirmwareSize = kFlashBlockSize * kFlashBlockCount;
inline constexpr std::uint32_t kSerialLength = 8;

// The application firmware, in flash order; block b belongs at kFlashBase + 1024 b. Masked in
// place with the device's serial while a flash procedure runs, restored before it returns.
extern std::array<std::uint8_t, kFirmwareSize> FirmwareImage;

// The image as the build embedded it; never masked.
extern const std::array<std::uint8_t, kFirmwareSize> FirmwareImageAsBuilt;

// For each block, the checksum the device reports once the block holds the image.
extern const std::array<std::uint16_t, kFlashBlockCount> BlockChecksumTable;

// True when the build embedded the development payload, which only the emulated device takes.
extern const bool FirmwareIsDevelopmentPayload;

}  // namespace cartflash
