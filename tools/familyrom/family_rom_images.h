// Made-up cartridge images for the GBX, SFC and PCE models, for tests and for the emulated
// cartridges: random bytes from a seed (std::mt19937_64, whose output the C++ standard fixes, so
// a seed gives the same image everywhere) under a header that passes every check. No real game
// data: the Game Boy logo area holds random bytes with its last four solved for (by
// makerom::crc32_forcing_bytes) so that its CRC-32 is the one the check expects; the logo
// itself is never written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rom/sfc_rom.h"

namespace cartflash::testing {

using Image = std::vector<std::uint8_t>;

struct GbxImageOptions {
    std::uint32_t size = 32 * 1024;      // 32 KiB << n, n from 0 to 8
    std::string title = "MADE UP";       // at most 16 characters (15 with a CGB flag)
    std::uint8_t cgb_flag = 0;           // 0x80 or 0xC0 for a Game Boy Color image
    std::uint8_t cartridge_type = 0x01;  // MBC1
    std::uint8_t ram_size_code = 0;
    std::uint64_t seed = 1;
};

struct SfcImageOptions {
    rom::SfcLayout layout = rom::SfcLayout::lorom;
    // A multiple of 32 KiB the layout reaches: LoROM and HiROM up to 4 MiB; ExHiROM above
    // 4 MiB (its header is at 0x40FFC0) up to 0x7E0000.
    std::uint32_t size = 256 * 1024;
    std::string title = "MADE UP";    // at most 21 characters
    std::uint8_t cartridge_type = 0;  // ROM only
    std::uint8_t ram_size_code = 0;
    bool fast_rom = false;
    std::uint64_t seed = 1;
};

// `size` random bytes from `seed`: the body of every image, and a made-up save.
Image random_bytes(std::uint32_t size, std::uint64_t seed);

// An image with a header that passes check_gbx_rom; nothing, with `error` set to one line, for
// options no cartridge could have.
std::optional<Image> make_gbx_image(const GbxImageOptions& options, std::string& error);

// An image in ROM order with a header that passes check_sfc_rom, at the layout's place.
std::optional<Image> make_sfc_image(const SfcImageOptions& options, std::string& error);

// Random bytes of one of the HuCard sizes (rom::kPceRomSizes).
std::optional<Image> make_pce_image(std::uint32_t size, std::uint64_t seed, std::string& error);

// The SFC image as the bus shows it in ROM order over `space` bytes (mirrored_offset): what
// a dump reads up to the header's size.
Image sfc_mirrored(std::span<const std::uint8_t> image, std::uint32_t space);

// The HuCard's 1 MiB address space as the card shows it (pce_file_offset).
Image pce_address_space(std::span<const std::uint8_t> image);

}  // namespace cartflash::testing
