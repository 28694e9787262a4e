// Made-up GBX, SFC and PCE images with correct headers.
#include "family_rom_images.h"

#include <algorithm>
#include <bit>
#include <random>

#include "common/byte_order.h"
#include "make_rom.h"
#include "rom/digests.h"
#include "rom/gbx_rom.h"
#include "rom/pce_rom.h"
#include "rom/rom_mirror.h"

namespace cartflash::testing {

namespace {

using namespace cartflash::rom;

// Game Boy: the entry point jumps over the header (nop; jp 0x0150), as the boot code expects.
constexpr std::uint32_t kGbxEntryPoint = 0x100;
// The jump's address is stored low byte first: 0x50, 0x01 is 0x0150, the first byte after the
// header.
constexpr std::array<std::uint8_t, 4> kGbxEntryCode{0x00, 0xC3, 0x50, 0x01};
constexpr std::uint32_t kGbxLicensee = 0x144;  // two ASCII digits
constexpr std::uint32_t kGbxOldLicensee = 0x14B;
// This value in the old one-byte licensee field sends readers to the two characters at 0x144
// instead.
constexpr std::uint8_t kGbxUseNewLicensee = 0x33;
constexpr std::uint8_t kGbxOverseas = 0x01;
// Four bytes are 32 bits, the width of the CRC register, so they can steer it to whatever value is
// wanted. The count has to match the array that crc32_forcing_bytes returns.
constexpr std::uint32_t kForcedLogoBytes = 4;

// SNES: the reset vector points at the first byte of ROM in bank 0.
constexpr std::uint16_t kSfcResetTarget = 0x8000;
// make_sfc_image applies this limit to HiROM as well; ExHiROM alone takes the other one.
constexpr std::uint32_t kSfcLoRomReach = 4 * 1024 * 1024;
constexpr std::uint32_t kSfcExHiRomReach = 0x7E0000;
constexpr std::uint8_t kSfcFastRomBit = 0x10;
constexpr std::uint8_t kSfcRegionUsa = 0x01;
constexpr std::uint8_t kSfcDeveloper = 0x01;
constexpr std::uint8_t kSfcMapLoRom = 0x20;
constexpr std::uint8_t kSfcMapHiRom = 0x21;
constexpr std::uint8_t kSfcMapExHiRom = 0x25;

// The text must not be longer than the field: the copy is bounded by the text alone, so the image
// makers check the title's length first. No terminator is added, and a text that fills the field
// leaves no padding.
void put_text(std::span<std::uint8_t> field, const std::string& text, std::uint8_t pad) {
    std::fill(field.begin(), field.end(), pad);
    std::copy(text.begin(), text.end(), field.begin());
}

std::uint8_t sfc_map_mode(const SfcImageOptions& options) {
    std::uint8_t mode = kSfcMapLoRom;
    if (options.layout == SfcLayout::hirom) {
        mode = kSfcMapHiRom;
    } else if (options.layout == SfcLayout::exhirom) {
        mode = kSfcMapExHiRom;
    }
    // Fast ROM sets one bit on top of the layout's value: 0x20 becomes 0x30, 0x21 becomes 0x31 and
    // 0x25 becomes 0x35.
    return options.fast_rom ? static_cast<std::uint8_t>(mode | kSfcFastRomBit) : mode;
}

}  // namespace

Image random_bytes(std::uint32_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    Image image(size);
    for (std::size_t at = 0; at < image.size(); at += sizeof(std::uint64_t)) {
        std::uint64_t word = random();
        // Shifting takes the draw's low byte first, so the host's byte order has no effect. The
        // second test cuts the last draw short: for a size of 10, the second draw gives bytes 8
        // and 9 and the rest of it is dropped.
        for (std::size_t i = at; i < at + sizeof word && i < image.size(); ++i, word >>= 8) {
            image[i] = static_cast<std::uint8_t>(word);
        }
    }
    return image;
}

std::optional<Image> make_gbx_image(const GbxImageOptions& options, std::string& error) {
    const std::uint32_t size = options.size;
    // The single-bit test refuses sizes between the steps, such as 96 KiB, which the header's size
    // code can't express; the countr_zero below relies on it.
    if (size < kGbxRomSizeUnit || !std::has_single_bit(size) ||
        size > (kGbxRomSizeUnit << kGbxLargestRomSizeCode)) {
        error = "a Game Boy ROM holds 32 KiB << n bytes, n from 0 to 8";
        return std::nullopt;
    }
    const bool cgb = (options.cgb_flag & kGbxCgbCompatible) != 0;
    if (options.title.size() > (cgb ? kGbxTitleLength - 1 : kGbxTitleLength)) {
        error = "a Game Boy title holds at most 16 characters, 15 with a CGB flag";
        return std::nullopt;
    }
    // The fill comes first because the header is written over it. It also supplies the logo bytes
    // from which the last four are solved.
    Image image = random_bytes(size, options.seed);
    std::copy(kGbxEntryCode.begin(), kGbxEntryCode.end(), image.begin() + kGbxEntryPoint);
    // The logo's last four bytes are solved for, so that its CRC-32 is the console's.
    const std::span<std::uint8_t> logo(&image[kGbxLogoStart], kGbxLogoLength);
    const auto forced = makerom::crc32_forcing_bytes(
        crc32_of(logo.first(kGbxLogoLength - kForcedLogoBytes)), kGbxLogoCrc32);
    std::copy(forced.begin(), forced.end(), logo.end() - kForcedLogoBytes);
    put_text(std::span(&image[kGbxTitleStart], kGbxTitleLength), options.title, 0);
    // This has to follow put_text, whose zero padding covers the flag's byte too.
    if (cgb) {
        image[kGbxCgbFlag] = options.cgb_flag;
    }
    image[kGbxLicensee] = '0';
    image[kGbxLicensee + 1] = '1';
    image[kGbxSgbFlag] = 0;
    image[kGbxCartridgeType] = options.cartridge_type;
    // The code is the n of 32 KiB << n: 256 KiB / 32 KiB is 8, which has three trailing zero bits,
    // so the code is 3.
    image[kGbxRomSizeCode] = static_cast<std::uint8_t>(std::countr_zero(size / kGbxRomSizeUnit));
    image[kGbxRamSizeCode] = options.ram_size_code;
    image[kGbxDestination] = kGbxOverseas;
    image[kGbxOldLicensee] = kGbxUseNewLicensee;
    image[kGbxVersion] = 0;
    // The header checksum covers the title through the version, so those fields must be final by
    // now. The global checksum counts the header checksum byte as well, so it has to come after
    // it.
    image[kGbxHeaderChecksum] = compute_gbx_header_checksum(image);
    const std::uint16_t global = compute_gbx_global_checksum(image);
    image[kGbxGlobalChecksum] = static_cast<std::uint8_t>(global >> 8);  // big-endian
    image[kGbxGlobalChecksum + 1] = static_cast<std::uint8_t>(global);
    return image;
}

std::optional<Image> make_sfc_image(const SfcImageOptions& options, std::string& error) {
    const std::uint32_t size = options.size;
    const std::uint32_t header = sfc_header_rom_offset(options.layout);
    const std::uint32_t reach =
        options.layout == SfcLayout::exhirom ? kSfcExHiRomReach : kSfcLoRomReach;
    // The header has to lie wholly inside the image, or the field writes below would run past its
    // end. An ExHiROM image of exactly 4 MiB is refused this way, as its header starts at
    // 0x40FFC0.
    if (size == 0 || size % kSfcSmallestBlock != 0 || size < header + kSfcHeaderLength ||
        size > reach) {
        error = std::string("a ") + sfc_layout_name(options.layout) +
                " ROM here is a multiple of 32 KiB that holds its header at " +
                std::to_string(header) + " and fits the layout's reach of " +
                std::to_string(reach) + " bytes";
        return std::nullopt;
    }
    if (options.title.size() > kSfcTitleLength) {
        error = "an SNES title holds at most 21 characters";
        return std::nullopt;
    }
    Image image = random_bytes(size, options.seed);
    const std::span<std::uint8_t> block(&image[header], kSfcHeaderLength);
    put_text(block.subspan(kSfcTitleField, kSfcTitleLength), options.title, ' ');
    block[kSfcMapModeField] = sfc_map_mode(options);
    block[kSfcCartridgeTypeField] = options.cartridge_type;
    // The size is rounded up to a power of two before its code is taken, so a 3 MiB image carries
    // the code of 4 MiB.
    block[kSfcRomSizeField] =
        static_cast<std::uint8_t>(std::countr_zero(std::bit_ceil(size) / kSfcSizeUnit));
    block[kSfcRamSizeField] = options.ram_size_code;
    block[kSfcRegionField] = kSfcRegionUsa;
    block[kSfcDeveloperField] = kSfcDeveloper;
    block[kSfcVersionField] = 0;
    put_le16(&block[kSfcResetVectorField], kSfcResetTarget);
    // Checksum and complement add the same to the sum whatever the checksum: 0xFF per byte
    // pair. So set the pair once, sum, and set it again.
    put_le16(&block[kSfcComplementField], kSfcChecksumPair);
    put_le16(&block[kSfcChecksumField], 0);
    // With checksum 0x1234 the complement is 0xEDCB: 0x34 + 0xCB and 0x12 + 0xED are 0xFF each,
    // 0x1FE in all, the same as the pair that stands there during this sum.
    const std::uint16_t checksum = compute_sfc_checksum(image);
    put_le16(&block[kSfcComplementField], static_cast<std::uint16_t>(~checksum));
    put_le16(&block[kSfcChecksumField], checksum);
    return image;
}

std::optional<Image> make_pce_image(std::uint32_t size, std::uint64_t seed, std::string& error) {
    // An empty list of pieces marks a size that no supported card has. There is no header to
    // write, so the random bytes are the whole image.
    if (pce_file_pieces(size).empty()) {
        error = "a HuCard holds 128, 256, 384, 512, 768 or 1024 KiB";
        return std::nullopt;
    }
    return random_bytes(size, seed);
}

Image sfc_mirrored(std::span<const std::uint8_t> image, std::uint32_t space) {
    Image shown(space);
    for (std::uint32_t at = 0; at < space; ++at) {
        shown[at] = image[mirrored_offset(static_cast<std::uint32_t>(image.size()), at)];
    }
    return shown;
}

Image pce_address_space(std::span<const std::uint8_t> image) {
    Image shown(kPceAddressSpace);
    for (std::uint32_t at = 0; at < kPceAddressSpace; ++at) {
        // The index isn't checked here, so the image must have a size that pce_file_offset can
        // map.
        shown[at] = image[pce_file_offset(static_cast<std::uint32_t>(image.size()), at)];
    }
    return shown;
}

}  // namespace cartflash::testing
