// Fuzzes the Game Boy size search over a cartridge of any size and contents, whose addresses
// wrap at its end as a real cartridge's do: every read stays inside the reader's 24-bit space,
// the size is one Game Boy ROMs come in and never below the header's, the size found shows
// the mirror it was confirmed by, and a failed read fails the search.
//
// Input: the cartridge's size code (low nibble % 9), the header's ROM size code, the number of
// the read that fails (0: none), then the fill of the cartridge, repeated.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "rom/gbx_rom.h"

namespace {

constexpr std::uint32_t kReaderSpace = 1u << 24;  // the reader's 24-bit ROM addresses
constexpr std::uint32_t kSizeCodes = cartflash::rom::kGbxLargestRomSizeCode + 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cartflash::rom;
    using namespace cartflash::fuzz;
    FuzzInput input(data, size);
    const std::uint32_t cartridge = kGbxRomSizeUnit << ((input.byte() & 0x0F) % kSizeCodes);
    const std::uint8_t header_code = input.byte();
    const std::uint8_t failing_read = input.byte();
    const auto fill = input.rest();

    std::vector<std::uint8_t> rom(cartridge);
    if (!fill.empty()) {
        for (std::size_t at = 0; at < rom.size(); at += fill.size()) {
            std::copy_n(fill.begin(), std::min(fill.size(), rom.size() - at), &rom[at]);
        }
    }
    rom[kGbxRomSizeCode] = header_code;

    std::uint32_t reads = 0;
    const GbxRead read = [&](std::uint32_t offset, std::span<std::uint8_t> buffer) {
        require(std::uint64_t{offset} + buffer.size() <= kReaderSpace,
                "reads stay inside the reader's address space");
        ++reads;
        if (reads == failing_read) {
            return false;
        }
        for (std::size_t k = 0; k < buffer.size(); ++k) {
            buffer[k] = rom[(offset + k) % cartridge];
        }
        return true;
    };
    const std::optional<std::uint32_t> found = probe_gbx_rom_size(read);
    if (failing_read != 0 && reads >= failing_read) {
        require(!found.has_value(), "a failed read fails the search");
        return 0;
    }
    require(found.has_value(), "reads that work give a size");
    require(*found >= kGbxRomSizeUnit && *found <= kGbxLargestRom && (*found & (*found - 1)) == 0,
            "the size is one Game Boy ROMs come in");
    if (header_code <= kGbxLargestRomSizeCode) {
        require(*found >= (kGbxRomSizeUnit << header_code), "never below the header's size");
    }
    require(cartridge % *found == 0 || *found % cartridge == 0,
            "the size and the cartridge's are one a multiple of the other");
    if (*found < kGbxLargestRom) {
        const std::uint32_t block = std::min(*found, kGbxMirrorBlock);
        for (std::uint32_t k = 0; k < block; ++k) {
            require(rom[k % cartridge] == rom[(*found + k) % cartridge],
                    "the size found shows the mirror it was confirmed by");
        }
    }
    if (header_code <= kGbxLargestRomSizeCode && (kGbxRomSizeUnit << header_code) <= cartridge) {
        require(*found <= cartridge, "a header that does not overstate is never exceeded");
    }
    return 0;
}
