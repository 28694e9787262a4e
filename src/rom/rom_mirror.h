// How a cartridge shows itself past its end, shared by the models that size a ROM by its
// mirrors: equal halves, a block that repeats, and the repeated remainder of a ROM whose size is
// not a power of two. Pure: no platform, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace cartflash::rom {

// True when `data` has an even length and its first half equals its second. An image whose
// halves are equal is an overdump: the cartridge is half as big and was read twice.
bool halves_equal(std::span<const std::uint8_t> data);

// True when `period` is non-zero, divides the length of `data`, and every block of `period`
// bytes equals the first.
bool repeats_every(std::span<const std::uint8_t> data, std::size_t period);

// True when every byte of `data` has the same value (an empty span is uniform). A uniform block
// repeats at every period, so it is no evidence of a mirror: blank fill looks like one.
bool is_uniform(std::span<const std::uint8_t> data);

// The byte of a ROM of `size` bytes that a simple address decoder shows at `offset`, for any
// offset: the ROM is split into the largest power of two P not above its size and the
// remainder R; P sits at the start, the remainder (split the same way) is repeated to fill the
// next P bytes, and the whole pattern of 2P bytes repeats. A 3 MiB ROM reads as
// [2 MiB][last 1 MiB][last 1 MiB]; a power-of-two size simply wraps. `size` must be non-zero.
std::uint32_t mirrored_offset(std::uint32_t size, std::uint32_t offset);

}  // namespace cartflash::rom
