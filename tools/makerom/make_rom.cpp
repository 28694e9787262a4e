// The made-up ROM: header fields, boot code forced to a CIC's CRC32, program bytes, CRC1/CRC2.
#include "make_rom.h"

#include <random>

#include "common/byte_order.h"
#include "rom/digests.h"

namespace cartflash::makerom {
namespace {

// zlib's CRC32: reflected, polynomial 0x04C11DB7 (0xEDB88320 bit-reversed), register starts
// and ends inverted.
constexpr std::uint32_t kCrc32Polynomial = 0xEDB88320;
constexpr std::uint32_t kCrc32Invert = 0xFFFFFFFF;
constexpr int kRegisterBits = 32;

// Header fields the checks don't read, filled as a retail ROM has them.
constexpr std::uint32_t kClockRateOffset = 0x04;
constexpr std::uint32_t kLibultraVersionOffset = 0x0C;
constexpr std::uint32_t kUnusedOffset = 0x18;  // 0x18..0x1F and 0x34..0x3A are zero

// One register step backwards. Forwards the register shifts right and, when the bit shifted
// out was set, takes in the polynomial, whose top bit is set: so the top bit after a step says
// which happened.
std::uint32_t step_back(std::uint32_t crc) {
    const bool taken = (crc & 0x80000000u) != 0;
    if (taken) {
        crc ^= kCrc32Polynomial;
    }
    return (crc << 1) | (taken ? 1u : 0u);
}

void fill_random(std::mt19937_64& random, std::span<std::uint8_t> bytes) {
    // Eight bytes from each draw; mt19937_64's sequence is fixed by the standard, so the same
    // seed gives the same ROM everywhere.
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
        std::uint64_t value = random();
        for (std::size_t k = at; k < std::min(at + 8, bytes.size()); ++k, value >>= 8) {
            bytes[k] = static_cast<std::uint8_t>(value);
        }
    }
}

bool printable(const std::string& text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

// What a name must have escaped inside an XML attribute.
std::string xml_escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Every CIC's boot code CRC32, to keep an "unknown" boot code from hitting one by chance.
bool known_boot_code(std::span<const std::uint8_t> rom) {
    return rom::identify_cic(rom) != rom::Cic::unknown;
}

}  // namespace

std::array<std::uint8_t, 4> crc32_forcing_bytes(std::uint32_t crc_before, std::uint32_t target) {
    std::uint32_t wanted = target ^ kCrc32Invert;  // the register after the four bytes
    for (int step = 0; step < kRegisterBits; ++step) {
        wanted = step_back(wanted);
    }
    const std::uint32_t bytes = wanted ^ (crc_before ^ kCrc32Invert);
    return {static_cast<std::uint8_t>(bytes), static_cast<std::uint8_t>(bytes >> 8),
            static_cast<std::uint8_t>(bytes >> 16), static_cast<std::uint8_t>(bytes >> 24)};
}

std::optional<std::vector<std::uint8_t>> make_rom(const RomOptions& options, std::string& error) {
    if (options.size < rom::kN64CheckedLength || options.size % 4 != 0) {
        error = "the size must be a multiple of 4 and at least " +
                std::to_string(rom::kN64CheckedLength) + " bytes";
        return std::nullopt;
    }
    if (options.title.size() > rom::kN64TitleLength || !printable(options.title)) {
        error = "the title must be up to 20 characters of printable ASCII";
        return std::nullopt;
    }
    if (options.game_code.size() != rom::kN64GameCodeLength || !printable(options.game_code)) {
        error = "the game code must be 4 characters of printable ASCII";
        return std::nullopt;
    }
    std::vector<std::uint8_t> rom(options.size);
    std::mt19937_64 random(options.seed);
    fill_random(random, std::span(rom).subspan(rom::kN64BootCodeStart));

    put_be32(&rom[rom::kN64MagicOffset], rom::kN64Magic);
    put_be32(&rom[kClockRateOffset], kDefaultClockRate);
    put_be32(&rom[rom::kN64BootAddressOffset], kDefaultBootAddress);
    put_be32(&rom[kLibultraVersionOffset], kLibultraVersion);
    std::fill(rom.begin() + kUnusedOffset, rom.begin() + rom::kN64TitleOffset, 0);
    std::fill(rom.begin() + rom::kN64TitleOffset,
              rom.begin() + rom::kN64TitleOffset + rom::kN64TitleLength, ' ');
    std::copy(options.title.begin(), options.title.end(), rom.begin() + rom::kN64TitleOffset);
    std::fill(rom.begin() + rom::kN64TitleOffset + rom::kN64TitleLength,
              rom.begin() + rom::kN64GameCodeOffset, 0);
    std::copy(options.game_code.begin(), options.game_code.end(),
              rom.begin() + rom::kN64GameCodeOffset);
    rom[rom::kN64VersionOffset] = options.version;

    const std::span<const std::uint8_t> before_forced = std::span<const std::uint8_t>(rom).subspan(
        rom::kN64BootCodeStart, kForcedWordOffset - rom::kN64BootCodeStart);
    if (options.cic == rom::Cic::unknown) {
        while (known_boot_code(rom)) {
            ++rom[kForcedWordOffset];
        }
        put_be32(&rom[rom::kN64Crc1Offset], 0);
        put_be32(&rom[rom::kN64Crc2Offset], 0);
        return rom;
    }
    const std::optional<std::uint32_t> target = rom::cic_boot_code_crc32(options.cic);
    const std::array<std::uint8_t, 4> forced =
        crc32_forcing_bytes(rom::crc32_of(before_forced), *target);
    std::copy(forced.begin(), forced.end(), rom.begin() + kForcedWordOffset);
    const std::optional<rom::N64Checksum> checksum = rom::compute_n64_checksum(rom, options.cic);
    put_be32(&rom[rom::kN64Crc1Offset], checksum->crc1);
    put_be32(&rom[rom::kN64Crc2Offset], checksum->crc2);
    return rom;
}

std::optional<std::string> dat_for(std::span<const std::uint8_t> rom, const std::string& game_name,
                                   const std::string& rom_name, const std::string& status) {
    const std::optional<rom::Digests> digests = rom::digest_of(rom);
    if (!digests) {
        return std::nullopt;
    }
    std::string dat =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE datafile PUBLIC \"-//Logiqx//DTD ROM Management Datafile//EN\" "
        "\"http://www.logiqx.com/Dats/datafile.dtd\">\n"
        "<datafile>\n"
        "\t<header>\n"
        "\t\t<name>Made-up ROMs (BigEndian)</name>\n"
        "\t\t<description>Made-up ROMs for cartdump's tests</description>\n"
        "\t\t<version>1</version>\n"
        "\t</header>\n";
    dat += "\t<game name=\"" + xml_escaped(game_name) + "\">\n";
    dat += "\t\t<description>" + xml_escaped(game_name) + "</description>\n";
    dat += "\t\t<rom name=\"" + xml_escaped(rom_name) + "\" size=\"" + std::to_string(rom.size()) +
           "\" crc=\"" + rom::crc32_hex(digests->crc32) + "\" md5=\"" + rom::to_hex(digests->md5) +
           "\" sha1=\"" + rom::to_hex(digests->sha1) + "\" sha256=\"" +
           rom::to_hex(digests->sha256) + "\"";
    if (!status.empty()) {
        dat += " status=\"" + xml_escaped(status) + "\"";
    }
    dat += "/>\n\t</game>\n</datafile>\n";
    return dat;
}

}  // namespace cartflash::makerom
