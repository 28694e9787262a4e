// The boards' address decoders, from their address lines.
#include "emulator/cartridge_decoding.h"

#include <bit>

namespace cartflash::emulator {

namespace {

// The SNES bus: bank in the top 8 of 24 bits.
constexpr std::uint32_t kBankShift = 16;
constexpr std::uint32_t kBankOffsetMask = 0xFFFF;
constexpr std::uint32_t kBankUpperHalf = 0x8000;    // ROM in every bank's upper half
constexpr std::uint32_t kLoRomBankShift = 15;       // 32 KiB of ROM per LoROM bank
constexpr std::uint32_t kLoRomOffsetMask = 0x7FFF;  //
constexpr std::uint32_t kBankMirrorMask = 0x7F;     // A23 ignored: banks 0x00.. mirror 0x80..
constexpr std::uint32_t kHiRomBankMask = 0x3F;      // 64 KiB banks, 4 MiB
constexpr std::uint32_t kBankA22 = 0x40;            // banks 0x40..0x7F, 0xC0..0xFF
constexpr std::uint32_t kBankA23 = 0x80;
constexpr std::uint32_t kExHiRomUpperRom = 0x400000;  // the ROM's A22
constexpr std::uint32_t kWorkRamBank = 0x7E;          // 0x7E and 0x7F

// Battery RAM on the SNES boards. LoROM: banks 0x70..0x7D, the lower halves, bank 0x70 first.
constexpr std::uint32_t kLoRomRamFirstBank = 0x70;
constexpr std::uint32_t kLoRomRamLastBank = 0x7D;
// HiROM (banks 0x20..0x3F) and ExHiROM (banks 0xB0..0xBF): 8 KiB at offsets 0x6000..0x7FFF of
// each bank. RAM A0..A12 are the bus's, A13..A16 the bank's low four bits; on HiROM RAM A17 is
// the bank's bit 4 inverted, so that bank 0x30 holds RAM byte 0 and a RAM of up to 128 KiB
// shows in banks 0x20..0x2F what it shows in 0x30..0x3F.
constexpr std::uint32_t kHiRomRamFirstBank = 0x20;
constexpr std::uint32_t kHiRomRamLastBank = 0x3F;
constexpr std::uint32_t kExHiRomRamFirstBank = 0xB0;
constexpr std::uint32_t kExHiRomRamLastBank = 0xBF;
constexpr std::uint32_t kRamWindowStart = 0x6000;
constexpr std::uint32_t kRamWindowEnd = 0x8000;
constexpr std::uint32_t kRamBankShift = 13;        // 8 KiB a bank
constexpr std::uint32_t kRamLowMask = 0x1FFF;      //
constexpr std::uint32_t kRamBankBits = 0x0F;       // RAM A13..A16
constexpr std::uint32_t kHiRomRamA17 = 0x10;       // the bank's bit 4, inverted
constexpr std::uint32_t kHiRomRamBankBits = 0x1F;  // RAM A13..A17

constexpr std::uint32_t kBitsPerByte = 8;

}  // namespace

std::uint64_t decoded_offset(std::uint64_t size, std::uint64_t offset) {
    const std::uint64_t part = std::bit_floor(size);
    if (part == size) {
        return offset % size;
    }
    const std::uint64_t within = offset % (2 * part);
    return within < part ? within : part + decoded_offset(size - part, within - part);
}

std::optional<std::uint64_t> sfc_rom_offset(SfcMap map, std::uint32_t bus) {
    const std::uint32_t bank = bus >> kBankShift;
    const std::uint32_t offset = bus & kBankOffsetMask;
    if ((bank & ~1u) == kWorkRamBank) {
        return std::nullopt;
    }
    if (map == SfcMap::lorom) {
        if (offset < kBankUpperHalf) {
            return std::nullopt;
        }
        return std::uint64_t{(bank & kBankMirrorMask) << kLoRomBankShift} |
               (offset & kLoRomOffsetMask);
    }
    // HiROM and ExHiROM: whole banks where A22 is set, upper halves elsewhere.
    if ((bank & kBankA22) == 0 && offset < kBankUpperHalf) {
        return std::nullopt;
    }
    std::uint64_t rom = (std::uint64_t{bank & kHiRomBankMask} << kBankShift) | offset;
    if (map == SfcMap::exhirom && (bank & kBankA23) == 0) {
        rom |= kExHiRomUpperRom;
    }
    return rom;
}

std::uint64_t pce_image_offset(std::uint64_t size, std::uint64_t address) {
    const std::uint64_t part = std::bit_floor(size);
    if (part == size || part >= kPceCardSpace) {
        return decoded_offset(size, address);
    }
    constexpr std::uint64_t kHalf = kPceCardSpace / 2;
    if (address < kHalf) {
        return decoded_offset(part, address);
    }
    return part + decoded_offset(size - part, address - kHalf);
}

std::optional<std::uint64_t> sfc_ram_place(SfcMap map, std::uint32_t bus) {
    const std::uint32_t bank = bus >> kBankShift;
    const std::uint32_t offset = bus & kBankOffsetMask;
    const std::uint32_t low_bank = bank & kBankMirrorMask;  // A23 ignored but on ExHiROM
    switch (map) {
        case SfcMap::lorom:
            if (low_bank < kLoRomRamFirstBank || low_bank > kLoRomRamLastBank ||
                offset >= kBankUpperHalf) {
                return std::nullopt;
            }
            return (std::uint64_t{low_bank - kLoRomRamFirstBank} << kLoRomBankShift) | offset;
        case SfcMap::hirom:
            if (low_bank < kHiRomRamFirstBank || low_bank > kHiRomRamLastBank ||
                offset < kRamWindowStart || offset >= kRamWindowEnd) {
                return std::nullopt;
            }
            return (std::uint64_t{(low_bank & kHiRomRamBankBits) ^ kHiRomRamA17} << kRamBankShift) |
                   (offset & kRamLowMask);
        case SfcMap::exhirom:
            if (bank < kExHiRomRamFirstBank || bank > kExHiRomRamLastBank ||
                offset < kRamWindowStart || offset >= kRamWindowEnd) {
                return std::nullopt;
            }
            return (std::uint64_t{bank & kRamBankBits} << kRamBankShift) | (offset & kRamLowMask);
    }
    return std::nullopt;
}

std::uint8_t floating_bus_byte(std::uint64_t address) {
    const std::uint64_t word = address & ~std::uint64_t{1};
    return static_cast<std::uint8_t>(address % 2 == 0 ? word >> kBitsPerByte : word);
}

std::uint8_t open_bus_byte(std::uint64_t address) {
    return static_cast<std::uint8_t>(address >> kBitsPerByte);
}

}  // namespace cartflash::emulator
