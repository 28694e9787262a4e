// Fuzzes the SNES header check: the choice between candidates, the checksum of images of any
// size (powers of two or not) against the sum of what the bus shows, the size search against
// the read it explains, and the bus addresses of each layout against their inverse.
//
// Input: a shape byte (bit 0: HiROM instead of LoROM; bits 1..2: the image is 64 KiB << n;
// bit 3: it is not a power of two, the remainder a quarter of it...; bits 4..5: ...one eighth
// instead; bits 6..7: which candidate gets checked bus addresses), then three 64-byte candidate
// headers (LoROM, HiROM, ExHiROM places; the first is also placed in the image at its
// layout's place), then three 32-bit ROM offsets and a 32-bit bus address (also where a short
// read of the image stops), then the bytes that fill the image, repeated.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <numeric>
#include <vector>

#include "fuzz_input.h"
#include "rom/rom_mirror.h"
#include "rom/sfc_rom.h"

namespace cartflash::fuzz {
namespace {

using namespace cartflash::rom;

constexpr std::array<SfcLayout, 3> kLayouts{SfcLayout::lorom, SfcLayout::hirom, SfcLayout::exhirom};
constexpr std::uint32_t kSmallestImage = 64 * 1024;  // holds the HiROM header
constexpr std::uint32_t kBusSpace = 1u << 24;

void check_choice(const std::array<SfcHeader, 3>& candidates) {
    const auto chosen = choose_sfc_header(candidates);
    int best = -1;
    for (const SfcHeader& c : candidates) {
        require(c.score() >= 0 &&
                    c.score() <= kSfcScoreChecksumPair + kSfcScoreMapMode + kSfcScoreResetVector,
                "a score is the sum of the points");
        best = std::max(best, c.score());
    }
    if (best < kSfcLeastScore) {
        require(!chosen, "no candidate reaches the least score, none is chosen");
        return;
    }
    require(chosen && chosen->score() == best, "the chosen candidate scores the most");
    const auto first = std::find_if(candidates.begin(), candidates.end(),
                                    [best](const SfcHeader& c) { return c.score() == best; });
    require(first->place == chosen->place, "a tie goes to the earlier place");
}

void check_bus(SfcLayout layout, std::uint32_t rom_offset, std::uint32_t bus_address) {
    const auto bus = sfc_bus_address(layout, rom_offset);
    const std::uint32_t run = sfc_bus_run(layout, rom_offset);
    require(bus.has_value() == (run > 0), "a run where the byte is on the bus");
    if (bus) {
        require(*bus < kBusSpace, "bus addresses have 24 bits");
        require(sfc_rom_offset(layout, *bus) == rom_offset, "the bus shows the byte it was given");
        const std::uint32_t last = rom_offset + run - 1;
        require(sfc_bus_address(layout, last) == *bus + run - 1, "a run is consecutive");
    }
    const auto shown = sfc_rom_offset(layout, bus_address % kBusSpace);
    if (shown) {
        const auto back = sfc_bus_address(layout, *shown);
        require(back && sfc_rom_offset(layout, *back) == shown,
                "every ROM byte on the bus has an address that shows it");
    }
}

// What the bus shows of `rom` over `space` bytes, a run at a time: mirrored_offset is
// contiguous within runs as long as the size's lowest set bit, where every part begins.
std::vector<std::uint8_t> bus_view(std::span<const std::uint8_t> rom, std::uint32_t space) {
    const auto size = static_cast<std::uint32_t>(rom.size());
    const std::uint32_t run = size & (~size + 1);
    std::vector<std::uint8_t> shown(space);
    for (std::uint32_t at = 0; at < space; at += run) {
        std::copy_n(&rom[mirrored_offset(size, at)], run, &shown[at]);
    }
    return shown;
}

std::uint32_t bus_view_sum(std::span<const std::uint8_t> shown) {
    return std::accumulate(shown.begin(), shown.end(), std::uint32_t{0});
}

}  // namespace
}  // namespace cartflash::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cartflash::rom;
    using namespace cartflash::fuzz;
    FuzzInput input(data, size);
    const std::uint8_t shape = input.byte();
    std::array<SfcHeader, 3> candidates;
    std::array<std::uint8_t, kSfcHeaderLength> first_block{};
    for (std::size_t i = 0; i < kLayouts.size(); ++i) {
        std::array<std::uint8_t, kSfcHeaderLength> block{};
        const auto bytes = input.bytes(block.size());
        std::copy(bytes.begin(), bytes.end(), block.begin());
        candidates[i] = *parse_sfc_header(block, kLayouts[i]);
        if (i == 0) {
            first_block = block;
        }
    }
    check_choice(candidates);
    const std::array<std::uint32_t, 3> offsets{input.u32(), input.u32(), input.u32()};
    const std::uint32_t bus_address = input.u32();
    for (const SfcLayout layout : kLayouts) {
        for (const std::uint32_t offset : offsets) {
            check_bus(layout, offset, bus_address);
        }
    }

    // The image: its layout's header at its place, the rest filled from the input.
    const SfcLayout layout = (shape & 1) != 0 ? SfcLayout::hirom : SfcLayout::lorom;
    std::uint32_t image_size = kSmallestImage << ((shape >> 1) & 3);
    if ((shape & 0x08) != 0) {
        image_size += image_size >> (2 + ((shape >> 4) & 3));  // a quarter down to a 32nd
    }
    const auto fill = input.rest();
    std::vector<std::uint8_t> image(image_size);
    if (!fill.empty()) {
        for (std::size_t at = 0; at < image.size(); at += fill.size()) {
            std::copy_n(fill.begin(), std::min(fill.size(), image.size() - at), &image[at]);
        }
    }
    std::copy(first_block.begin(), first_block.end(),
              image.begin() + sfc_header_rom_offset(layout));

    const std::uint32_t space = std::bit_ceil(image_size);
    const std::vector<std::uint8_t> shown = bus_view(image, space);
    const std::uint32_t probe = bus_address % space;
    require(shown[probe] == image[mirrored_offset(image_size, probe)],
            "mirrored offsets are contiguous within runs of the size's lowest bit");
    const std::uint32_t sum = bus_view_sum(shown);
    const SfcCheck check = check_sfc_rom(image);
    require(check.checksum == static_cast<std::uint16_t>(sum),
            "the checksum is the sum of what the bus shows up to the power of two");
    require(!check.ok() || check.header->rom_size() == space, "a passing size is the header's");

    // The size found explains the read: its bytes, mirrored, are the read again.
    const std::uint32_t found = find_sfc_rom_size(shown);
    require(found > 0 && found <= space && found % kSfcSmallestBlock == 0,
            "the size is a multiple of the smallest block within the read");
    require(bus_view(std::span(shown).first(found), space) == shown,
            "the read is the found size's bytes, mirrored");

    // A read that stops short (as ExHiROM's does at work RAM) is judged by the bytes it has.
    const std::uint32_t known = bus_address % (space + 1);
    const std::uint32_t partial = find_sfc_rom_size(std::span(shown).first(known), space);
    require(partial <= space, "a short read's size is within the space");
    if (partial <= known && partial > 0) {
        const auto again = bus_view(std::span(shown).first(partial), space);
        require(std::equal(shown.begin(), shown.begin() + known, again.begin()),
                "a short read is the found size's bytes, mirrored, as far as it goes");
    }
    return 0;
}
