// Fuzzes the N64 ROM checks: header fields, CIC recognition, CRC1/CRC2, byte orders, the
// floating bus and the size probe, over any bytes.
//
// Input: one mode byte, a bus address (32 bits, little-endian) to check the floating bus at,
// then the start of a ROM.
//   mode bits 0-2: 1 to 5 forces the boot code's CRC32 to that CIC's (the 1st to 5th of
//                  6101, 6102, 6103, 6105, 6106) by solving its last word, when the ROM
//                  reaches 0x1000; 0, 6, 7 leave the boot code as it is
//   mode bit 3:    the ROM is made up to the checked length (1 MiB after the boot code) by
//                  repeating its bytes, so that CRC1/CRC2 are computed
//   mode bits 4-7: which probe read fails (15: none)
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_input.h"
#include "make_rom.h"
#include "rom/digests.h"
#include "rom/n64_rom.h"

namespace cartflash::fuzz {
namespace {

using namespace cartflash::rom;

constexpr std::uint8_t kCicMask = 0x07;
constexpr std::uint8_t kPadBit = 0x08;
constexpr int kFailShift = 4;
constexpr int kNoFailure = 15;
constexpr Cic kCics[] = {Cic::cic6101, Cic::cic6102, Cic::cic6103, Cic::cic6105, Cic::cic6106};
constexpr std::uint32_t kRomBase = 0x10000000;
constexpr std::uint32_t kProbeChunk = 64;

bool printable(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

void check_header(std::span<const std::uint8_t> rom) {
    const std::optional<N64Header> header = parse_n64_header(rom);
    require(header.has_value() == (rom.size() >= kN64HeaderLength), "a header from 0x40 bytes on");
    if (!header) {
        return;
    }
    require(header->title.size() <= kN64TitleLength && printable(header->title) &&
                (header->title.empty() || header->title.back() != ' '),
            "the title: up to 20 printable characters, no trailing space");
    require(header->game_code.size() == kN64GameCodeLength && printable(header->game_code),
            "the game code: 4 printable characters");
    require(header->magic_ok() ==
                (rom[0] == 0x80 && rom[1] == 0x37 && rom[2] == 0x12 && rom[3] == 0x40),
            "the magic is the first word, big-endian");
}

void check_byte_orders(std::span<const std::uint8_t> rom) {
    const std::vector<std::uint8_t> original(rom.begin(),
                                             rom.begin() + std::min<std::size_t>(rom.size(), 256));
    for (const ByteOrder order : {ByteOrder::z64, ByteOrder::v64, ByteOrder::n64}) {
        std::vector<std::uint8_t> data = original;
        convert_from_z64(data, order);
        require(order != ByteOrder::z64 || data == original, "z64 is the bus order");
        convert_from_z64(data, order);
        require(data == original, "each byte order, applied twice, gives the bytes back");
        require(byte_order_from_name(byte_order_name(order)) == order,
                "byte order names round-trip");
    }
}

void check_bus(std::uint32_t address, std::span<const std::uint8_t> rom, int failing_read) {
    std::vector<std::uint8_t> floating(std::min<std::size_t>(rom.size(), 64));
    for (std::size_t k = 0; k < floating.size(); ++k) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(k);
        floating[k] = static_cast<std::uint8_t>((at & 1) != 0 ? (at & 0xFFFE) : (at & 0xFFFE) >> 8);
    }
    require(is_floating_bus(address, floating), "the floating bus is each word's own address");

    // A bus that shows the ROM's bytes again and again, with one read failing if asked.
    int reads = 0;
    bool failed = false;
    const std::optional<std::uint32_t> size = probe_n64_rom_size(
        kRomBase, kProbeChunk, [&](std::uint32_t offset, std::span<std::uint8_t> buffer) {
            if (reads++ == failing_read) {
                failed = true;
                return false;
            }
            for (std::size_t k = 0; k < buffer.size(); ++k) {
                buffer[k] = rom.empty() ? 0 : rom[(offset + k) % rom.size()];
            }
            return true;
        });
    require(size.has_value() == !failed, "the probe fails exactly when a read does");
    require(!size || *size == 0 ||
                std::find(kN64RomSizes.begin(), kN64RomSizes.end(), *size) != kN64RomSizes.end(),
            "a probed size is none or one of the cartridge sizes");
}

}  // namespace
}  // namespace cartflash::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cartflash;
    using namespace cartflash::rom;
    using namespace cartflash::fuzz;
    FuzzInput input(data, size);
    const std::uint8_t mode = input.byte();
    const std::uint32_t address = input.u32();
    const std::span<const std::uint8_t> given = input.rest();
    std::vector<std::uint8_t> rom(given.begin(), given.end());
    if ((mode & kPadBit) != 0 && !rom.empty() && rom.size() < kN64CheckedLength) {
        const std::size_t had = rom.size();
        rom.resize(kN64CheckedLength);
        for (std::size_t at = had; at < rom.size(); at += had) {
            const std::size_t piece = std::min(had, rom.size() - at);
            std::copy(rom.begin(), rom.begin() + static_cast<std::ptrdiff_t>(piece),
                      rom.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    const int forced = mode & kCicMask;
    const bool forcing = forced >= 1 && forced <= 5 && rom.size() >= kN64BootCodeEnd;
    if (forcing) {
        const std::span<const std::uint8_t> before(rom.data() + kN64BootCodeStart,
                                                   makerom::kForcedWordOffset - kN64BootCodeStart);
        const auto bytes =
            makerom::crc32_forcing_bytes(crc32_of(before), *cic_boot_code_crc32(kCics[forced - 1]));
        std::copy(bytes.begin(), bytes.end(), rom.begin() + makerom::kForcedWordOffset);
    }

    check_header(rom);
    const N64Check check = check_n64_rom(rom);
    if (forcing) {
        require(check.cic == kCics[forced - 1], "boot code of a CIC's CRC32 is that CIC");
    }
    require(cic_from_name(cic_name(check.cic)) == check.cic, "CIC names round-trip");
    require(check.computed.has_value() ==
                (check.cic != Cic::unknown && rom.size() >= kN64CheckedLength),
            "CRC1/CRC2 are computed exactly for a known CIC over the whole checked range");
    require(!check.checksum_ok() ||
                (check.header && check.computed && check.computed->crc1 == check.header->crc1 &&
                 check.computed->crc2 == check.header->crc2),
            "the checksum checks only when it equals the header's");
    check_byte_orders(rom);
    const int failing = mode >> kFailShift;
    check_bus(address, rom, failing == kNoFailure ? -1 : failing);
    return 0;
}
