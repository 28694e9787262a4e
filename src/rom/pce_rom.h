// PC Engine HuCard ROM facts: a HuCard has no header, so its size is found by where it
// mirrors in the card's 1 MiB address space, and the dump file (`.pce`) is assembled from the
// pieces that hold each byte once. The DAT lookup is the only check of the contents. Pure: no
// platform headers.
//
// How each size fills the 1 MiB (eight blocks of 128 KiB; letters are the ROM's parts):
//   128 KiB  A A A A A A A A        period 128 KiB
//   256 KiB  AA AA AA AA            period 256 KiB
//   384 KiB  AA AA B B B B          256 KiB part twice, then its 128 KiB part four times
//   512 KiB  AAAA AAAA              period 512 KiB
//   768 KiB  AAAA BB BB             512 KiB part, then its 256 KiB part twice
//   1 MiB    AAAAAAAA               no mirror
// The 384 KiB card is the one whose file is not a prefix of the address space: its file is the
// first 256 KiB followed by the 128 KiB at 512 KiB.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace cartflash::rom {

inline constexpr std::uint32_t kPceAddressSpace = 1024 * 1024;
inline constexpr std::uint32_t kPceBlock = 128 * 1024;  // the smallest HuCard

// The sizes a HuCard comes in, smallest first.
inline constexpr std::array<std::uint32_t, 6> kPceRomSizes = {
    1 * kPceBlock, 2 * kPceBlock, 3 * kPceBlock, 4 * kPceBlock, 6 * kPceBlock, 8 * kPceBlock};

// One piece of the dump file: `length` bytes of the address space from `address`, which repeat
// over the `region` bytes from there.
struct PcePiece {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::uint32_t region = 0;
};

// The pieces of a card of `size` bytes, in file order: one for every size but 384 KiB and
// 768 KiB, which have two. Empty for a size HuCards do not come in.
std::span<const PcePiece> pce_file_pieces(std::uint32_t size);

// The file offset that `address` (any value; cut to the 1 MiB space) shows on a card of `size`
// bytes, one of kPceRomSizes; what an emulated card serves at that address.
std::uint32_t pce_file_offset(std::uint32_t size, std::uint32_t address);

// The card's size from the whole address space as read (kPceAddressSpace bytes): the smallest
// size whose layout the read repeats exactly, comparing at 128K, 256K, 512K, 768K and 1 MiB.
// Nothing when `space` is not the whole address space. A card whose contents happen to repeat
// (blank fill included) reads as the smaller size; the DAT tells.
std::optional<std::uint32_t> find_pce_rom_size(std::span<const std::uint8_t> space);

}  // namespace cartflash::rom
