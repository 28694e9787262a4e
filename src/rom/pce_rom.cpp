// HuCard sizes by their mirrors, and the pieces of each size's dump file.
#include "rom/pce_rom.h"

#include <algorithm>

#include "rom/rom_mirror.h"

namespace cartflash::rom {

namespace {

constexpr std::uint32_t K = 1024;
constexpr std::uint32_t kHalfSpace = kPceAddressSpace / 2;

struct PceLayout {
    std::uint32_t size;
    std::array<PcePiece, 2> pieces;
    std::uint32_t count;
};

// How each size fills the address space, smallest first: each piece's bytes from its
// address, repeated over its region; the file is the pieces in order.
//   size      pieces (address, length, region)                              count
constexpr std::array<PceLayout, kPceRomSizes.size()> kLayouts{{
    {128 * K, {{{0, 128 * K, kPceAddressSpace}}}, 1},
    {256 * K, {{{0, 256 * K, kPceAddressSpace}}}, 1},
    {384 * K, {{{0, 256 * K, kHalfSpace}, {kHalfSpace, 128 * K, kHalfSpace}}}, 2},
    {512 * K, {{{0, 512 * K, kPceAddressSpace}}}, 1},
    {768 * K, {{{0, 512 * K, kHalfSpace}, {kHalfSpace, 256 * K, kHalfSpace}}}, 2},
    {1024 * K, {{{0, 1024 * K, kPceAddressSpace}}}, 1},
}};

const PceLayout* layout_of(std::uint32_t size) {
    const auto row = std::find_if(kLayouts.begin(), kLayouts.end(),
                                  [size](const PceLayout& l) { return l.size == size; });
    return row == kLayouts.end() ? nullptr : &*row;
}

std::span<const PcePiece> pieces_of(const PceLayout& layout) {
    return {layout.pieces.data(), layout.count};
}

}  // namespace

std::span<const PcePiece> pce_file_pieces(std::uint32_t size) {
    const PceLayout* layout = layout_of(size);
    return layout == nullptr ? std::span<const PcePiece>{} : pieces_of(*layout);
}

std::uint32_t pce_file_offset(std::uint32_t size, std::uint32_t address) {
    address %= kPceAddressSpace;
    std::uint32_t file = 0;
    for (const PcePiece& piece : pce_file_pieces(size)) {
        if (address >= piece.address && address < piece.address + piece.region) {
            return file + (address - piece.address) % piece.length;
        }
        file += piece.length;
    }
    return address % std::max<std::uint32_t>(size, 1);  // a size HuCards do not come in
}

std::optional<std::uint32_t> find_pce_rom_size(std::span<const std::uint8_t> space) {
    if (space.size() != kPceAddressSpace) {
        return std::nullopt;
    }
    for (const PceLayout& layout : kLayouts) {
        const auto pieces = pieces_of(layout);
        if (std::all_of(pieces.begin(), pieces.end(), [space](const PcePiece& piece) {
                return repeats_every(space.subspan(piece.address, piece.region), piece.length);
            })) {
            return layout.size;
        }
    }
    return kPceAddressSpace;  // the 1 MiB layout fits any space: unreachable
}

}  // namespace cartflash::rom
