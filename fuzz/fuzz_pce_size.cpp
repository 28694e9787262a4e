// Fuzzes the HuCard size search over any address space: the size found is one HuCards come in,
// its file's pieces lie inside the space, and serving that file as a card of that size gives
// the space back byte for byte.
//
// Input: a shape byte (bit 7 clear: a card of size kPceRomSizes[low bits % 6] made from the
// rest, so the size found is at most that size; bit 7 set: the rest fills the address space
// directly), then the bytes, repeated to fill.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "rom/pce_rom.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cartflash::rom;
    using namespace cartflash::fuzz;
    FuzzInput input(data, size);
    const std::uint8_t shape = input.byte();
    const auto fill = input.rest();
    const bool as_card = (shape & 0x80) == 0;
    const std::uint32_t card = kPceRomSizes[(shape & 0x7F) % kPceRomSizes.size()];

    // Every layout is contiguous within each 128 KiB block, so the space is built a block at a
    // time; a spot check per run keeps that assumption honest.
    std::vector<std::uint8_t> source(as_card ? card : kPceAddressSpace);
    if (!fill.empty()) {
        for (std::size_t at = 0; at < source.size(); at += fill.size()) {
            std::copy_n(fill.begin(), std::min(fill.size(), source.size() - at), &source[at]);
        }
    }
    std::vector<std::uint8_t> space(kPceAddressSpace);
    for (std::uint32_t block = 0; block < kPceAddressSpace; block += kPceBlock) {
        const std::uint32_t from = as_card ? pce_file_offset(card, block) : block;
        std::copy_n(&source[from], kPceBlock, &space[block]);
    }
    const std::uint32_t probe = (fill.empty() ? 0 : fill[0] * 4099u) % kPceAddressSpace;
    require(space[probe] == source[as_card ? pce_file_offset(card, probe) : probe],
            "a layout is contiguous within each 128 KiB block");
    const auto found = find_pce_rom_size(space);
    require(found.has_value(), "the whole address space always gives a size");
    require(std::find(kPceRomSizes.begin(), kPceRomSizes.end(), *found) != kPceRomSizes.end(),
            "the size is one HuCards come in");
    require(!as_card || *found <= card, "a card is never found larger than it is");

    const auto pieces = pce_file_pieces(*found);
    require(!pieces.empty(), "every size found has its pieces");
    std::vector<std::uint8_t> file;
    for (const PcePiece& piece : pieces) {
        require(piece.length > 0 && piece.address + piece.length <= kPceAddressSpace,
                "pieces lie inside the address space");
        file.insert(file.end(), space.begin() + piece.address,
                    space.begin() + piece.address + piece.length);
    }
    require(file.size() == *found, "the pieces add up to the size");
    for (std::uint32_t block = 0; block < kPceAddressSpace; block += kPceBlock) {
        require(std::equal(space.begin() + block, space.begin() + block + kPceBlock,
                           file.begin() + pce_file_offset(*found, block)),
                "the file, served as a card of its size, is the address space");
    }
    return 0;
}
