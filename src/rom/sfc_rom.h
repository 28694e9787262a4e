// Super Famicom / SNES ROM facts and checks: the three layouts (LoROM, HiROM, ExHiROM) with
// their bus addresses, the internal header that each layout keeps at bank offset 0xFFC0, the
// choice between the candidate headers by score, the size by the header and by mirroring, and
// the checksum with its rule for sizes that are not a power of two. The dump file is the plain
// ROM in ROM order (`.sfc`, no copier header). Pure: no platform headers.
//
// Bus addresses are 24 bits, bank in the top 8. Where each layout puts ROM byte o:
//   LoROM    bank 0x80 + (o >> 15), offset 0x8000 + (o & 0x7FFF): 32 KiB per bank, banks
//            0x80..0xFF, so up to 4 MiB; banks 0x00..0x7D show the same upper halves.
//   HiROM    0xC00000 + o: 64 KiB per bank, banks 0xC0..0xFF, up to 4 MiB; banks 0x40..0x7D
//            and the upper halves of 0x00..0x3F and 0x80..0xBF show the same bytes.
//   ExHiROM  the bus's A23 inverted becomes the ROM's A22: the first 4 MiB at 0xC00000 + o as
//            in HiROM, the next bytes at o itself (banks 0x40..0x7D). Banks 0x7E..0x7F are the
//            console's work RAM, so ROM offsets 0x7E0000 and above are seen only through the
//            upper halves of banks 0x3E..0x3F; the lower halves of those two 64 KiB blocks are
//            on no bus address. (The largest ExHiROM cartridges hold 6 MiB.)
// The console's reset vector is at bus 0x00FFFC, which shows ROM offset 0x7FFC (LoROM), 0xFFFC
// (HiROM) or 0x40FFFC (ExHiROM); each header sits just below it, at 0x..FFC0.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace cartflash::rom {

enum class SfcLayout { lorom, hirom, exhirom };

// "LoROM", "HiROM", "ExHiROM".
const char* sfc_layout_name(SfcLayout layout);
// The same in lower case, as a command line names it: "lorom", "hirom", "exhirom".
const char* sfc_layout_key(SfcLayout layout);

// The header: 64 bytes from bank offset 0xFFC0. Fields as offsets into those 64 bytes.
inline constexpr std::uint32_t kSfcHeaderLength = 0x40;
inline constexpr std::uint32_t kSfcHeaderBankOffset = 0xFFC0;
inline constexpr std::uint32_t kSfcTitleField = 0x00;  // 21 bytes
inline constexpr std::uint32_t kSfcTitleLength = 21;
inline constexpr std::uint32_t kSfcMapModeField = 0x15;
inline constexpr std::uint32_t kSfcCartridgeTypeField = 0x16;
inline constexpr std::uint32_t kSfcRomSizeField = 0x17;
inline constexpr std::uint32_t kSfcRamSizeField = 0x18;
inline constexpr std::uint32_t kSfcRegionField = 0x19;
inline constexpr std::uint32_t kSfcDeveloperField = 0x1A;
inline constexpr std::uint32_t kSfcVersionField = 0x1B;
inline constexpr std::uint32_t kSfcComplementField = 0x1C;   // 16 bits, little-endian
inline constexpr std::uint32_t kSfcChecksumField = 0x1E;     // 16 bits, little-endian
inline constexpr std::uint32_t kSfcResetVectorField = 0x3C;  // bank offset 0xFFFC

// The header's ROM offset in each layout: 0x7FC0, 0xFFC0, 0x40FFC0.
std::uint32_t sfc_header_rom_offset(SfcLayout layout);

// ROM size byte n stands for 1 KiB << n, the next power of two at or above the ROM's size.
inline constexpr std::uint32_t kSfcSizeUnit = 1024;
inline constexpr std::uint8_t kSfcLargestSizeCode = 13;  // 8 MiB
// The lowest bank offset a reset vector can point at: ROM starts at 0x8000 in every bank.
inline constexpr std::uint16_t kSfcLowestResetVector = 0x8000;
// Checksum and complement of a whole header add up to this.
inline constexpr std::uint16_t kSfcChecksumPair = 0xFFFF;

// Points a candidate header scores. The pair is the strongest sign (one in 65536 by chance);
// a reset vector into ROM is the weakest (one in two).
inline constexpr int kSfcScoreChecksumPair = 4;
inline constexpr int kSfcScoreMapMode = 2;
inline constexpr int kSfcScoreResetVector = 1;
// A candidate with fewer points is no header: the vector alone is a coin toss.
inline constexpr int kSfcLeastScore = kSfcScoreMapMode;

struct SfcHeader {
    SfcLayout place = SfcLayout::lorom;  // where this candidate was read
    std::string title;  // 21 bytes, trailing spaces and zeros trimmed, bytes outside printable
                        // ASCII (the JIS X 0201 kana among them) read as '?'
    std::uint8_t map_mode = 0;
    std::uint8_t cartridge_type = 0;
    std::uint8_t rom_size_code = 0;
    std::uint8_t ram_size_code = 0;
    std::uint8_t region = 0;
    std::uint8_t developer = 0;
    std::uint8_t version = 0;
    std::uint16_t complement = 0;
    std::uint16_t checksum = 0;
    std::uint16_t reset_vector = 0;

    bool checksum_pair_ok() const;
    // The layout the map-mode byte names; nothing for a byte that names none.
    std::optional<SfcLayout> map_mode_layout() const;
    // The sum of the points this candidate scores at its place.
    int score() const;
    // 1 KiB << the ROM size byte; nothing above 8 MiB.
    std::optional<std::uint32_t> rom_size() const;
    // 0 for none, else 1 KiB << the RAM size byte; nothing above 8 MiB.
    std::optional<std::uint32_t> ram_size() const;
};

// The fields of the 64 bytes of a candidate read at `place`; nothing when `block` is shorter.
std::optional<SfcHeader> parse_sfc_header(std::span<const std::uint8_t> block, SfcLayout place);

// The candidate with the highest score, the earlier one on a tie (pass them in the order
// LoROM, HiROM, ExHiROM); nothing when no candidate reaches kSfcLeastScore.
std::optional<SfcHeader> choose_sfc_header(std::span<const SfcHeader> candidates);

// The header of a ROM image in ROM order: its candidates at each layout's header offset that
// the image reaches, chosen by choose_sfc_header.
std::optional<SfcHeader> find_sfc_header(std::span<const std::uint8_t> rom);

// The bus address of ROM byte `rom_offset` in `layout`; nothing where the layout shows that
// byte on no bus address.
std::optional<std::uint32_t> sfc_bus_address(SfcLayout layout, std::uint32_t rom_offset);

// How many ROM bytes from `rom_offset` on sit at consecutive bus addresses (0 where
// sfc_bus_address gives nothing): one read of the device can take that many.
std::uint32_t sfc_bus_run(SfcLayout layout, std::uint32_t rom_offset);

// The ROM offset that `bus_address` shows in `layout`, before the cartridge's own mirroring
// (mirrored_offset of dump/rom_mirror.h with its size); nothing where the layout puts no ROM.
std::optional<std::uint32_t> sfc_rom_offset(SfcLayout layout, std::uint32_t bus_address);

// The smallest block the size search will split off; no cartridge holds less.
inline constexpr std::uint32_t kSfcSmallestBlock = 32 * 1024;

// The ROM's size from `read`: the first bytes, in ROM order through the bus, of `space` bytes,
// the header's size (a power of two; 0 for read.size()). A cartridge smaller than its header
// says repeats itself: while the halves are equal, the size halves. A cartridge whose size is
// not a power of two repeats its remainder over the upper half: while the upper half's first
// block has equal halves, the remainder halves, and the size is the lower half plus the
// remainder (3 MiB reads as [2 MiB][1 MiB][1 MiB]). A block of one byte value throughout is no
// evidence (blank fill looks like a mirror), and no block is split below kSfcSmallestBlock.
// Bytes past the end of `read` are not compared: an ExHiROM cartridge stating 8 MiB shows only
// its first sfc_rom_reach bytes in a row. Any other `space` (or a longer `read`) gives
// read.size().
std::uint32_t find_sfc_rom_size(std::span<const std::uint8_t> read, std::uint32_t space = 0);

// How many ROM bytes from offset 0 a layout puts on the bus without a gap: 4 MiB for LoROM and
// HiROM, 0x7E0000 for ExHiROM (work RAM hides what follows); the most a dump reads.
std::uint32_t sfc_rom_reach(SfcLayout layout);

// The 16-bit checksum: the sum of the ROM's bytes as the bus shows them up to the next power of
// two, so a remainder counts as often as it repeats (mirrored_offset).
std::uint16_t compute_sfc_checksum(std::span<const std::uint8_t> rom);

// Reads `buffer.size()` bytes at `bus_address` of the SNES bus (through the model's `read`
// slot); false when the read failed.
using SfcBusRead = std::function<bool(std::uint32_t bus_address, std::span<std::uint8_t> buffer)>;

struct SfcBusHeader {
    bool read_ok = false;             // every candidate could be read
    std::optional<SfcHeader> header;  // the chosen candidate, as choose_sfc_header
};

// Reads the three candidates where the console would see them (LoROM 0x80FFC0, HiROM
// 0xC0FFC0, ExHiROM 0x40FFC0) and chooses between them. A cartridge shows its header at the
// other places too when its layout mirrors there; the map-mode byte then decides.
SfcBusHeader read_sfc_header(const SfcBusRead& read);

// Reads `rom.size()` ROM bytes of `layout` in ROM order from ROM offset `offset` on, each read
// at most `chunk` bytes and within one bus run. False when a read failed or a byte is on no
// bus address (`chunk` 0 reads nothing).
bool read_sfc_rom(SfcLayout layout, std::uint32_t offset, std::span<std::uint8_t> rom,
                  std::uint32_t chunk, const SfcBusRead& read);

struct SfcCheck {
    std::optional<SfcHeader> header;  // the chosen candidate
    std::uint16_t checksum = 0;       // computed
    std::uint64_t size = 0;           // bytes checked

    // The pair adds up and the stored checksum is the computed one.
    bool checksum_ok() const;
    // The header's size is the next power of two at or above the ROM's.
    bool size_ok() const;
    bool ok() const { return checksum_ok() && size_ok(); }
};

// Checks a ROM image in ROM order (a dump file), its header chosen by score.
SfcCheck check_sfc_rom(std::span<const std::uint8_t> rom);
// The same with the header of `layout`, taken as it is (the layout was decided on the bus, or
// given); no header when the image ends before it.
SfcCheck check_sfc_rom(std::span<const std::uint8_t> rom, SfcLayout layout);

}  // namespace cartflash::rom
