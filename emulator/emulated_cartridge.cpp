// The emulated cartridge: the cartridge commands of each model's group against one image, and
// each model's address decoding.
#include "emulator/emulated_cartridge.h"

#include <algorithm>
#include <array>
#include <bit>

#include "common/byte_order.h"
#include "emulator/protocol.h"

namespace cartflash::emulator {

namespace {

constexpr std::uint32_t kByteWriteLength = 1;  // SFC and PCE writes carry one byte each

// Address widths of the fields, as masks.
constexpr std::uint64_t kAddress16 = 0xFFFF;
constexpr std::uint64_t kAddress24 = 0xFFFFFF;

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
constexpr std::uint32_t kSfcBankSelectHigh = 0x800000;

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
// N64 SRAM: 0x08000000..0x08007FFF on the cartridge bus.
constexpr std::uint64_t kN64SramBase = 0x08000000;
constexpr std::uint64_t kN64SramSpan = 0x8000;
// FC2/NES PRG RAM: CPU 0x6000..0x7FFF.
constexpr std::uint64_t kFcPrgRamBase = 0x6000;

constexpr std::uint32_t kBitsPerByte = 8;

struct KindKey {
    const char* key;
    CartridgeKind kind;
};

// The first 12 identity bytes of each model.
//   key              kind
constexpr std::array<KindKey, 6> kModelKeys{{
    {"GBX_PCB02_FW", CartridgeKind::gbx},
    {"N64_PCB20_FW", CartridgeKind::n64},
    {"SFC_PCB02_FW", CartridgeKind::sfc},
    {"FC2_PCB02_FW", CartridgeKind::fc2},
    {"NES_PCB02_FW", CartridgeKind::nes},
    {"PCE_PCB02_FW", CartridgeKind::pce},
}};

struct MapName {
    const char* name;
    SfcMap map;
};

//   name        map
constexpr std::array<MapName, 3> kMapNames{{
    {"lorom", SfcMap::lorom},
    {"hirom", SfcMap::hirom},
    {"exhirom", SfcMap::exhirom},
}};

// A ROM that differs from model to model and from byte to byte within the first pages.
std::vector<std::uint8_t> made_up_image(CartridgeKind kind) {
    std::vector<std::uint8_t> image(kDefaultImageSize);
    const auto seed = static_cast<std::uint32_t>(kind) * 0x45 + 0x11;
    for (std::uint32_t i = 0; i < kDefaultImageSize; ++i) {
        image[i] = static_cast<std::uint8_t>((i * 13 + seed) ^ (i >> 8));
    }
    return image;
}

bool is_fc(CartridgeKind kind) {
    return kind == CartridgeKind::fc2 || kind == CartridgeKind::nes;
}

// The chip byte a plain decoder shows at `offset` of a ROM of `size` (non-zero) bytes: a
// power-of-two ROM wraps; any other is its largest power-of-two part, then the rest repeated
// over the next span of that part's size (the rest decoded the same way), and so on.
std::uint64_t decoded_offset(std::uint64_t size, std::uint64_t offset) {
    const std::uint64_t part = std::bit_floor(size);
    if (part == size) {
        return offset % size;
    }
    const std::uint64_t within = offset % (2 * part);
    return within < part ? within : part + decoded_offset(size - part, within - part);
}

// The ROM offset that SNES bus address `bus` shows on a board of `map`, before the ROM's own
// mirroring; nothing where the board puts no ROM.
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

// The image byte that HuCard address `address` (below kPceCardSpace) shows on a card of
// `size` bytes.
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

// The RAM byte (before a small RAM's own repeating) that SNES bus address `bus` reaches on a
// board of `map`; nothing where the board decodes no RAM.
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

// What the N64's cartridge bus shows where nothing drives it: the word at bus address A reads
// as A's low 16 bits, big-endian.
std::uint8_t floating_bus_byte(std::uint64_t address) {
    const std::uint64_t word = address & ~std::uint64_t{1};
    return static_cast<std::uint8_t>(address % 2 == 0 ? word >> kBitsPerByte : word);
}

// What the 6502 bus shows where nothing drives it: the last byte it carried, the address's
// high byte.
std::uint8_t open_bus_byte(std::uint64_t address) {
    return static_cast<std::uint8_t>(address >> kBitsPerByte);
}

std::uint8_t fill_byte(std::string_view fill, std::uint64_t at) {
    return static_cast<std::uint8_t>(fill[at % fill.size()]);
}

}  // namespace

std::optional<CartridgeKind> cartridge_kind_for(std::string_view identity) {
    const std::string_view key = identity.substr(0, kModelKeyLength);
    for (const KindKey& row : kModelKeys) {
        if (key == row.key) {
            return row.kind;
        }
    }
    return std::nullopt;
}

const char* sfc_map_name(SfcMap map) {
    for (const MapName& row : kMapNames) {
        if (row.map == map) {
            return row.name;
        }
    }
    return "";
}

std::optional<SfcMap> sfc_map_named(std::string_view name) {
    for (const MapName& row : kMapNames) {
        if (name == row.name) {
            return row.map;
        }
    }
    return std::nullopt;
}

EmulatedCartridge::EmulatedCartridge(CartridgeKind kind, CartridgeOptions options)
    : kind_(kind),
      memory_(options.image.empty() ? made_up_image(kind) : std::move(options.image)),
      misc_(options.misc),
      sfc_map_(options.sfc_map),
      save_(std::move(options.save)),
      window_(std::min(options.window, kWindowedDumpFileSize)),
      flaky_reads_(options.flaky_reads),
      narrow_from_(options.narrow_from),
      narrow_window_(std::min(options.narrow_window, kWindowedDumpFileSize)) {}

bool EmulatedCartridge::windowed() const {
    return kind_ == CartridgeKind::gbx || kind_ == CartridgeKind::n64;
}

std::uint32_t EmulatedCartridge::shown_window() const {
    if (narrow_window_ == 0 || !read_address_) {
        return window_;
    }
    const std::uint32_t rom_offset =
        kind_ == CartridgeKind::n64
            ? (*read_address_ < kN64RomBase ? 0 : *read_address_ - kN64RomBase)
            : *read_address_;
    return rom_offset >= narrow_from_ ? narrow_window_ : window_;
}

std::optional<std::uint64_t> EmulatedCartridge::image_offset(std::uint64_t address) const {
    const std::uint64_t size = memory_.size();
    switch (kind_) {
        case CartridgeKind::gbx:
            return decoded_offset(size, address);
        case CartridgeKind::n64:
            if (address < kN64RomBase || address - kN64RomBase >= size) {
                return std::nullopt;
            }
            return address - kN64RomBase;
        case CartridgeKind::sfc: {
            const auto rom = sfc_rom_offset(sfc_map_, static_cast<std::uint32_t>(address));
            if (!rom) {
                return std::nullopt;
            }
            return decoded_offset(size, *rom);
        }
        case CartridgeKind::fc2:
        case CartridgeKind::nes:
            if (address < kFcPrgBase || address >= kFcBusSize) {
                return std::nullopt;
            }
            return decoded_offset(size, address - kFcPrgBase);
        case CartridgeKind::pce:
            if (address >= kPceCardSpace) {
                return std::nullopt;
            }
            return pce_image_offset(size, address);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> EmulatedCartridge::ram_place(std::uint64_t address) const {
    switch (kind_) {
        case CartridgeKind::n64:
            if (address < kN64SramBase || address >= kN64SramBase + kN64SramSpan) {
                return std::nullopt;
            }
            return address - kN64SramBase;
        case CartridgeKind::sfc:
            return sfc_ram_place(sfc_map_, static_cast<std::uint32_t>(address));
        case CartridgeKind::fc2:
        case CartridgeKind::nes:
            if (address < kFcPrgRamBase || address >= kFcPrgBase) {
                return std::nullopt;
            }
            return address - kFcPrgRamBase;
        case CartridgeKind::gbx:
        case CartridgeKind::pce:
            break;
    }
    return std::nullopt;
}

std::optional<std::uint8_t> EmulatedCartridge::ram_byte(std::uint64_t address) const {
    const auto place = ram_place(address);
    if (!place) {
        return std::nullopt;
    }
    if (!save_.empty()) {
        return save_[decoded_offset(save_.size(), *place)];
    }
    switch (kind_) {
        case CartridgeKind::n64:
            return floating_bus_byte(address);
        case CartridgeKind::fc2:
        case CartridgeKind::nes:
            return open_bus_byte(address);
        default:
            return std::nullopt;  // the SNES: nothing there, the fill
    }
}

void EmulatedCartridge::store(std::uint64_t address, const std::uint8_t* data, std::uint32_t length,
                              std::uint64_t address_mask) {
    for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint64_t at_address = (address + i) & address_mask;
        if (const auto place = ram_place(at_address)) {
            if (!save_.empty()) {
                save_[decoded_offset(save_.size(), *place)] = data[i];
                ++save_writes_;
            }
        } else if (const auto at = image_offset(at_address)) {
            memory_[*at] = data[i];
        }
    }
}

void EmulatedCartridge::count_read_command() {
    ++reads_;
    flipped_.reset();
    const std::uint32_t shown = shown_window();
    if (flaky_reads_ != 0 && reads_ % flaky_reads_ == 0 && shown != 0) {
        // A different bit each time, so that two flaky reads never agree.
        flipped_.emplace(reads_ / flaky_reads_ % shown,
                         static_cast<std::uint8_t>(1u << (reads_ % kBitsPerByte)));
    }
}

std::vector<std::uint8_t> EmulatedCartridge::execute(const std::uint8_t* packet) {
    const std::uint16_t word = get_le16(packet + kWordAt);
    const bool fc = is_fc(kind_);

    if (word == kGbxRead && kind_ == CartridgeKind::gbx) {
        read_address_ = get_le24(packet + kGbxAddressAt);
        count_read_command();
    } else if (word == kN64Read && kind_ == CartridgeKind::n64) {
        read_address_ = get_le32(packet + kN64AddressAt);
        count_read_command();
    } else if (word == kSfcBankSelect && kind_ == CartridgeKind::sfc) {
        bank_base_ = packet[kSfcBankAt] != 0 ? kSfcBankSelectHigh : 0;
    } else if (word == kSfcWriteByte && kind_ == CartridgeKind::sfc) {
        store(get_le24(packet + kSfcAddressAt), packet + kSfcDataAt, kByteWriteLength, kAddress24);
    } else if (word == kPceWriteByte && kind_ == CartridgeKind::pce) {
        store(get_le24(packet + kPceAddressAt), packet + kPceDataAt, kByteWriteLength, kAddress24);
    } else if (word == kFcWrite && fc) {
        // A length past the packet's data room takes only what the packet holds.
        const std::uint32_t length =
            std::min<std::uint32_t>(get_le16(packet + kFcLengthAt), kSealAt - kFcDataAt);
        store(get_le16(packet + kFcAddressAt), packet + kFcDataAt, length, kAddress16);
    } else if (word == kFcOption && fc) {
        option_ = packet[kFcOptionAt];
    } else if (word == kFcInfo && fc) {
        return {misc_};
    }
    return {};
}

std::uint64_t EmulatedCartridge::dump_size() const {
    switch (kind_) {
        case CartridgeKind::gbx:
        case CartridgeKind::n64:
            return kWindowedDumpFileSize;
        case CartridgeKind::sfc:
            return kSfcBankSize;
        case CartridgeKind::fc2:
        case CartridgeKind::nes:
            return kFcBusSize;
        case CartridgeKind::pce:
            return kPceCardSpace;
    }
    return 0;
}

std::uint8_t EmulatedCartridge::window_byte(std::uint64_t offset) const {
    if (!read_address_ || offset >= shown_window()) {
        return fill_byte(kPastWindowFill, offset);
    }
    std::uint8_t byte = 0;
    const std::uint64_t address = *read_address_ + offset;
    if (kind_ == CartridgeKind::gbx) {
        byte = memory_[*image_offset(address)];
    } else if (const auto ram = ram_byte(address)) {
        byte = *ram;
    } else if (address < kN64RomBase) {
        return fill_byte(kPastWindowFill, offset);  // below the ROM, outside the SRAM
    } else if (const auto at = image_offset(address)) {
        byte = memory_[*at];
    } else {
        byte = floating_bus_byte(address);  // past the ROM's end
    }
    if (flipped_ && flipped_->first == offset) {
        byte ^= flipped_->second;
    }
    return byte;
}

std::uint8_t EmulatedCartridge::dump_byte(std::uint64_t offset) const {
    if (windowed()) {
        return window_byte(offset);
    }
    const std::uint64_t address = bank_base_ + offset;
    if (const auto at = image_offset(address)) {
        return memory_[*at];
    }
    if (const auto ram = ram_byte(address)) {
        return *ram;
    }
    return fill_byte(kNotRomFill, address);
}

std::uint32_t EmulatedCartridge::read_dump(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    const std::uint64_t size = dump_size();
    if (offset >= size) {
        return 0;
    }
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    for (std::uint32_t i = 0; i < count; ++i) {
        buffer[i] = dump_byte(offset + i);
    }
    if (!windowed() && count != 0) {
        ++reads_;
        if (flaky_reads_ != 0 && reads_ % flaky_reads_ == 0) {
            buffer[reads_ / flaky_reads_ % count] ^=
                static_cast<std::uint8_t>(1u << (reads_ % kBitsPerByte));
        }
    }
    return count;
}

std::vector<std::uint8_t> EmulatedCartridge::dump_file() const {
    std::vector<std::uint8_t> file(dump_size());
    for (std::size_t i = 0; i < file.size(); ++i) {
        file[i] = dump_byte(i);
    }
    return file;
}

}  // namespace cartflash::emulator
