// The cartridge in the emulated device's slot: one image of cartridge memory for the model the
// device's identity names, the cartridge commands of that model's group, and what the dump
// file shows after them. Each model shows its image through the address space its reader
// works in, as a real board's address decoder does:
//
//   model     read command            DUMP.ROM shows                         writes
//   GBX       0x0603 address (24 bit) a window of the ROM from the address   -
//   N64       0x0210 address (32 bit) a window of the bus from the address   -
//   SFC       0x040F bank select      the selected half of the SNES bus      0x030F bus address
//   FC2, NES  none                    the CPU bus 0x0000..0xFFFF             0x050E CPU address
//   PCE       none                    the HuCard's 1 MiB address space       0x0211 card address
// FC2 and NES also keep the option byte of 0x020E and answer 0x120E with their MISC byte.
//
// A cartridge may keep a save (`save`, battery RAM of any size); a RAM smaller than its place
// repeats through it, as a RAM that decodes fewer address lines does:
//   model        where the RAM is                                   without RAM there
//   SFC LoROM    banks 0x70..0x7D (and 0xF0..0xFD), offsets 0x0000..0x7FFF, bank 0x70 first,
//                32 KiB a bank                                      kNotRomFill
//   SFC HiROM    banks 0x20..0x3F (and 0xA0..0xBF), offsets 0x6000..0x7FFF, 8 KiB a bank,
//                bank 0x30 first, banks 0x20..0x2F after 0x3F       kNotRomFill
//   SFC ExHiROM  banks 0xB0..0xBF, offsets 0x6000..0x7FFF, 8 KiB a bank  kNotRomFill
//   N64          bus 0x08000000..0x08007FFF (SRAM)                  the floating bus
//   FC2, NES     CPU 0x6000..0x7FFF (PRG RAM)                       open bus: the address's
//                                                                   high byte
// GBX and PCE cartridges keep none. Writes through the model's write command land in the RAM;
// without RAM they are dropped there.
//
// Windowed models (GBX, N64): after a read command DUMP.ROM (kWindowedDumpFileSize bytes)
// shows `window` bytes from the address, then kPastWindowFill over and over up to its end;
// before the first read command it is fill throughout. GBX addresses wrap at the ROM's size
// (the cartridge decodes only the address lines it has; the device does the banking). N64:
// past the ROM's end the bus floats (each 16-bit big-endian word reads as the low 16 bits of
// its own bus address), and below kN64RomBase it is fill but for the SRAM's place.
//
// Address-space models (SFC, FC2/NES, PCE): DUMP.ROM is the space itself, read at the address.
// Where the space holds no cartridge ROM, it reads as kNotRomFill (byte a of the space is
// kNotRomFill[a % its length]).
//   SFC LoROM    ROM byte o at bank 0x80 + (o >> 15), offset 0x8000 + (o & 0x7FFF), and again
//                in banks 0x00..0x7D (bank & 0x7F). Lower halves (offsets below 0x8000) hold
//                no ROM: the console's system area in banks 0x00..0x3F and 0x80..0xBF, SRAM
//                or nothing elsewhere.
//   SFC HiROM    ROM byte o at 0xC00000 + o (banks 0xC0..0xFF, all 64 KiB), again at 0x400000
//                + o (banks 0x40..0x7D) and in the upper halves of banks 0x00..0x3F and
//                0x80..0xBF; their lower halves hold no ROM.
//   SFC ExHiROM  as HiROM for the low 22 address bits, with the ROM's A22 the bus's A23
//                inverted: banks 0x80..0xFF show ROM offsets 0..0x3FFFFF, banks 0x00..0x7D
//                the same places of offsets 0x400000 and up (0x400000 + o in banks
//                0x40..0x7D, the upper halves of 0x00..0x3F).
//                In every map banks 0x7E..0x7F are the console's work RAM: no ROM.
//   FC2, NES     PRG ROM byte o at 0x8000 + o; below 0x8000 (console RAM, I/O, PRG RAM) no
//                ROM. An image over 32 KiB shows only its first 32 KiB (no mapper switching).
//   PCE          a power-of-two card repeats over the space; any other splits into its
//                largest power-of-two part, repeated over the lower 512 KiB, and the rest,
//                repeated over the upper 512 KiB: 384 KiB reads [256][256][128][128][128][128],
//                768 KiB reads [512][256][256] (the image is the card's ROM in file order).
// ROMs whose size is not a power of two mirror as a plain decoder does: the largest
// power-of-two part at the start, the remainder (split the same way) repeated over the next
// part's span, the whole pattern repeating (a 3 MiB SFC ROM reads [2 MiB][1 MiB][1 MiB]).
// These rules are written here from the hardware's address lines and deliberately share no
// code with the dumper's layout functions (src/rom/), so a fault in either shows against the
// other in the tests instead of being copied into both.
//
// Writes land in the image byte the address shows (through the map and the mirrors);
// addresses that show no ROM drop them. FC2/NES: a write below 0x6000 is dropped, one at
// 0x6000..0x7FFF lands in the PRG RAM (when there is one), one at 0x8000 and above (a mapper
// register on a real board) in the PRG ROM byte the window shows there (this cartridge has no
// mapper: the register write is the ROM write).
// Addresses count in their field's width (16 bits for FC2/NES).
//
// A reader need not show the same window everywhere: with `narrow_window` set, read commands
// at ROM offset `narrow_from` and past it (N64: bus address kN64RomBase + the offset; GBX: the
// 24-bit address) show only that many bytes, as a reader whose upper ROM chip or bank answers
// slower would. It stands for a window that a check at the ROM's start, or at its middle, does
// not see.
//
// With `flaky_reads` N, every Nth read shows one bit flipped, a different bit each time: on
// the windowed models a read is a read command (the bit is in its window); on the
// address-space models it is a read of DUMP.ROM (the bit is in the bytes it returns).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace cartflash::emulator {

enum class CartridgeKind { gbx, n64, sfc, fc2, nes, pce };

// How an SFC board puts its ROM on the bus.
enum class SfcMap { lorom, hirom, exhirom };

inline constexpr std::uint32_t kDefaultImageSize = 0x10000;
inline constexpr std::uint32_t kN64RomBase = 0x10000000;  // N64 address of image byte 0
// The GBX and N64 dump file's size, and so the longest window it can show.
inline constexpr std::uint32_t kWindowedDumpFileSize = 0x10000;
// Half of the 24-bit SNES bus: what the SFC dump file holds, picked by the bank select.
inline constexpr std::uint32_t kSfcBankSize = 0x800000;
// The 6502 CPU bus, and where the cartridge's PRG ROM starts on it.
inline constexpr std::uint32_t kFcBusSize = 0x10000;
inline constexpr std::uint32_t kFcPrgBase = 0x8000;
// The HuCard's address space.
inline constexpr std::uint32_t kPceCardSpace = 0x100000;
// After a read command a reader shows at least this much of the cartridge.
inline constexpr std::uint32_t kDefaultWindow = 512;
// What the GBX and N64 dump file shows past the window.
inline constexpr std::string_view kPastWindowFill = "-past the window";
// What an address-space model's dump file shows where no ROM is.
inline constexpr std::string_view kNotRomFill = "-not cartridge ROM";
// Vertical mirroring, IRQ and VRAM/CS set: a cartridge with something in every field.
inline constexpr std::uint8_t kDefaultMisc = 0x3A;

// The model an identity names by its first 12 bytes; nothing for any other identity.
std::optional<CartridgeKind> cartridge_kind_for(std::string_view identity);

// "lorom", "hirom", "exhirom" (the words of cartemu's --sfc-map).
const char* sfc_map_name(SfcMap map);
std::optional<SfcMap> sfc_map_named(std::string_view name);

struct CartridgeOptions {
    // Cartridge memory from address 0 (N64: from kN64RomBase; SFC and PCE: the ROM in ROM
    // order; FC2/NES: the PRG ROM); empty means a made-up image of kDefaultImageSize bytes.
    std::vector<std::uint8_t> image;
    std::uint8_t misc = kDefaultMisc;       // the FC2/NES cartridge information byte
    std::uint32_t window = kDefaultWindow;  // GBX, N64: bytes shown after a read command
    std::uint32_t flaky_reads = 0;          // every Nth read shows a bit flipped; 0 never
    std::uint32_t narrow_from = 0;          // GBX, N64: from this ROM offset on, read commands
    std::uint32_t narrow_window = 0;        // show this many bytes instead; 0 never
    SfcMap sfc_map = SfcMap::lorom;         // SFC: how the board maps its ROM
    // Battery RAM at the model's save place (see above) in the bus's byte order; empty: the
    // board has none.
    std::vector<std::uint8_t> save{};
};

class EmulatedCartridge {
public:
    EmulatedCartridge(CartridgeKind kind, CartridgeOptions options);

    // Carries out one accepted 512-byte packet if its command word is one of this model's
    // cartridge commands; other packets change nothing.
    // Result: the reply for offset 0 of the status file; empty when there is none.
    std::vector<std::uint8_t> execute(const std::uint8_t* packet);

    // DUMP.ROM's size: fixed for the model.
    std::uint64_t dump_size() const;
    // One read of DUMP.ROM: its bytes from `offset` into `buffer` (fewer at its end).
    // Result: the bytes read. Counts as a read for `flaky_reads` on the address-space models.
    std::uint32_t read_dump(std::uint64_t offset, std::span<std::uint8_t> buffer);
    // The whole of DUMP.ROM as it stands, no read counted (for inspection).
    std::vector<std::uint8_t> dump_file() const;

    const std::vector<std::uint8_t>& memory() const { return memory_; }
    // The battery RAM as it stands; empty when the board has none.
    const std::vector<std::uint8_t>& save() const { return save_; }
    // Bytes written to the battery RAM so far: a change to keep.
    std::uint64_t save_writes() const { return save_writes_; }
    // The last option byte sent; nothing before the first 0x020E.
    std::optional<std::uint8_t> option() const { return option_; }
    // Reads so far, as `flaky_reads` counts them.
    std::uint32_t reads() const { return reads_; }

private:
    bool windowed() const;
    // The bytes the last read command shows (GBX, N64).
    std::uint32_t shown_window() const;
    std::uint8_t dump_byte(std::uint64_t offset) const;
    std::uint8_t window_byte(std::uint64_t offset) const;
    // The image byte that address `address` of the model's space shows; nothing where no ROM.
    std::optional<std::uint64_t> image_offset(std::uint64_t address) const;
    // The RAM byte (before a small RAM's repeating) that `address` reaches where the board
    // decodes its battery RAM; nothing elsewhere.
    std::optional<std::uint64_t> ram_place(std::uint64_t address) const;
    // What `address` shows at the RAM's place: the RAM's byte, or without RAM what the bus
    // shows there (floating bus, open bus); nothing outside the place and on the SNES without
    // RAM.
    std::optional<std::uint8_t> ram_byte(std::uint64_t address) const;
    void store(std::uint64_t address, const std::uint8_t* data, std::uint32_t length,
               std::uint64_t address_mask);
    void count_read_command();

    CartridgeKind kind_;
    std::vector<std::uint8_t> memory_;
    std::uint8_t misc_;
    SfcMap sfc_map_;
    std::optional<std::uint8_t> option_;
    std::vector<std::uint8_t> save_;
    std::uint64_t save_writes_ = 0;
    // GBX, N64: the address of the last read command; nothing before the first.
    std::optional<std::uint32_t> read_address_;
    // SFC: the first bus address of the half the dump file shows.
    std::uint32_t bank_base_ = 0;
    std::uint32_t window_;
    std::uint32_t flaky_reads_;
    std::uint32_t narrow_from_;
    std::uint32_t narrow_window_;
    std::uint32_t reads_ = 0;
    // GBX, N64: the bit of the window that the last read shows flipped (byte, mask).
    std::optional<std::pair<std::uint32_t, std::uint8_t>> flipped_;
};

}  // namespace cartflash::emulator
