// The address decoders of the emulated cartridge's boards: the ROM or RAM byte that an
// address of each model's space reaches, and what a bus shows where nothing drives it. They
// follow the boards' address lines (the tables in emulated_cartridge.h).
#pragma once

#include <cstdint>
#include <optional>

#include "emulator/emulated_cartridge.h"

namespace cartflash::emulator {

// The chip byte a plain decoder shows at `offset` of a ROM of `size` (non-zero) bytes: a
// power-of-two ROM wraps; any other is its largest power-of-two part, then the rest repeated
// over the next span of that part's size (the rest decoded the same way), and so on.
std::uint64_t decoded_offset(std::uint64_t size, std::uint64_t offset);

// The ROM offset that SNES bus address `bus` shows on a board of `map`, before the ROM's own
// mirroring; nothing where the board puts no ROM.
std::optional<std::uint64_t> sfc_rom_offset(SfcMap map, std::uint32_t bus);

// The image byte that HuCard address `address` (below kPceCardSpace) shows on a card of
// `size` bytes.
std::uint64_t pce_image_offset(std::uint64_t size, std::uint64_t address);

// The RAM byte (before a small RAM's own repeating) that SNES bus address `bus` reaches on a
// board of `map`; nothing where the board decodes no RAM.
std::optional<std::uint64_t> sfc_ram_place(SfcMap map, std::uint32_t bus);

// What the N64's cartridge bus shows where nothing drives it: the word at bus address A reads
// as A's low 16 bits, big-endian.
std::uint8_t floating_bus_byte(std::uint64_t address);

// What the 6502 bus shows where nothing drives it: the last byte it carried, the address's
// high byte.
std::uint8_t open_bus_byte(std::uint64_t address);

}  // namespace cartflash::emulator
