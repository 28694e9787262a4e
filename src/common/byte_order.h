// Little-endian field helpers for byte layouts (packets, replies, flash images) and the
// big-endian ones of cartridge headers. Multi-byte values are stored and read one byte at a
// time, never by casting structs.
#pragma once

#include <cstdint>

namespace cartflash {

inline void put_le16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void put_le24(std::uint8_t* at, std::uint32_t value) {
    put_le16(at, value);
    at[2] = static_cast<std::uint8_t>(value >> 16);
}

inline void put_le32(std::uint8_t* at, std::uint32_t value) {
    put_le24(at, value);
    at[3] = static_cast<std::uint8_t>(value >> 24);
}

inline std::uint16_t get_le16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

inline std::uint32_t get_le24(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16);
}

inline std::uint32_t get_le32(const std::uint8_t* at) {
    return get_le24(at) | (static_cast<std::uint32_t>(at[3]) << 24);
}

inline void put_be32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

inline std::uint16_t get_be16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

inline std::uint32_t get_be32(const std::uint8_t* at) {
    return (static_cast<std::uint32_t>(get_be16(at)) << 16) | get_be16(at + 2);
}

}  // namespace cartflash
