// The SNES bus read through a callback: the three header candidates where the console would
// see them, and the ROM in ROM order, one read per run of bus addresses in a row.
#include <algorithm>
#include <array>

#include "rom/sfc_rom.h"

namespace cartflash::rom {

namespace {

constexpr std::array<SfcLayout, 3> kCandidatePlaces{SfcLayout::lorom, SfcLayout::hirom,
                                                    SfcLayout::exhirom};

}  // namespace

SfcBusHeader read_sfc_header(const SfcBusRead& read) {
    SfcBusHeader result;
    std::array<SfcHeader, kCandidatePlaces.size()> candidates;
    for (std::size_t i = 0; i < kCandidatePlaces.size(); ++i) {
        std::array<std::uint8_t, kSfcHeaderLength> block{};
        const auto at =
            sfc_bus_address(kCandidatePlaces[i], sfc_header_rom_offset(kCandidatePlaces[i]));
        if (!at || !read(*at, block)) {
            return result;
        }
        candidates[i] = *parse_sfc_header(block, kCandidatePlaces[i]);
    }
    result.read_ok = true;
    result.header = choose_sfc_header(candidates);
    return result;
}

bool read_sfc_rom(SfcLayout layout, std::uint32_t offset, std::span<std::uint8_t> rom,
                  std::uint32_t chunk, const SfcBusRead& read) {
    if (chunk == 0 && !rom.empty()) {
        return false;
    }
    std::uint32_t done = 0;
    while (done < rom.size()) {
        const auto bus = sfc_bus_address(layout, offset + done);
        const std::uint32_t run = sfc_bus_run(layout, offset + done);
        if (!bus || run == 0) {
            return false;
        }
        const std::uint32_t left = static_cast<std::uint32_t>(rom.size()) - done;
        const std::uint32_t length = std::min({chunk, run, left});
        if (!read(*bus, rom.subspan(done, length))) {
            return false;
        }
        done += length;
    }
    return true;
}

}  // namespace cartflash::rom
