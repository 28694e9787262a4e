// Fuzzes the Game Boy header check over any image: the fields read back within their bounds,
// a header whose checksums are set passes them, and a changed byte fails the checks that cover
// it.
//
// Input: the ROM image itself (its first 0x150 bytes are the header area); the image's last
// two bytes, when it has more than the header, also pick the byte that gets changed.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "rom/gbx_rom.h"

namespace cartflash::fuzz {
namespace {

using namespace cartflash::rom;

void check_fields(const GbxHeader& header) {
    // A CGB flag (bit 7) takes the title's last byte.
    const std::size_t longest =
        (header.cgb_flag & kGbxCgbCompatible) != 0 ? kGbxTitleLength - 1 : kGbxTitleLength;
    require(header.title.size() <= longest, "the title fits its field");
    require(std::all_of(header.title.begin(), header.title.end(),
                        [](char c) { return c >= ' ' && c <= '~'; }),
            "the title is printable ASCII");
    require(header.title.empty() || header.title.back() != ' ', "the title has no trailing space");
    const bool cgb = header.cgb_flag == kGbxCgbCompatible || header.cgb_flag == kGbxCgbOnly;
    require(std::strcmp(header.extension(), cgb ? "gbc" : "gb") == 0,
            "the extension follows the CGB flag");
    const auto size = header.rom_size();
    require(size.has_value() == (header.rom_size_code <= kGbxLargestRomSizeCode),
            "a ROM size for codes 0 to 8 only");
    require(!size || *size == kGbxRomSizeUnit << header.rom_size_code, "32 KiB << code");
}

}  // namespace
}  // namespace cartflash::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cartflash::rom;
    using cartflash::fuzz::require;
    const std::span<const std::uint8_t> input(data, size);
    const GbxCheck check = check_gbx_rom(input);
    require(check.header.has_value() == (size >= kGbxHeaderEnd),
            "a header exactly when the image holds one");
    if (!check.header) {
        require(!check.ok(), "no header, no pass");
        return 0;
    }
    cartflash::fuzz::check_fields(*check.header);
    require(check.size == size, "the check counts every byte");

    // Set both checksums as a good cartridge has them: both checks pass.
    std::vector<std::uint8_t> image(input.begin(), input.end());
    image[kGbxHeaderChecksum] = compute_gbx_header_checksum(image);
    const std::uint16_t global = compute_gbx_global_checksum(image);
    image[kGbxGlobalChecksum] = static_cast<std::uint8_t>(global >> 8);
    image[kGbxGlobalChecksum + 1] = static_cast<std::uint8_t>(global);
    const GbxCheck fixed = check_gbx_rom(image);
    require(fixed.header_checksum_ok() && fixed.global_checksum_ok(),
            "checksums set from the computation pass");

    // Change one byte outside the global checksum's own two: the global check fails, and so does
    // the header check when the byte is one it covers.
    std::size_t at =
        size > kGbxHeaderEnd + 2 ? cartflash::get_le16(&data[size - 2]) % size : kGbxTitleStart;
    if (at == kGbxGlobalChecksum || at == kGbxGlobalChecksum + 1) {
        at = kGbxTitleStart;
    }
    image[at] ^= 0x01;
    const GbxCheck changed = check_gbx_rom(image);
    require(!changed.global_checksum_ok(), "a changed byte fails the global checksum");
    if (at >= kGbxHeaderChecksumStart && at <= kGbxHeaderChecksum) {
        require(!changed.header_checksum_ok(), "a changed header byte fails the header checksum");
    }

    // Read twice over, any image confirms its own size.
    std::vector<std::uint8_t> twice(input.begin(), input.end());
    twice.insert(twice.end(), input.begin(), input.end());
    require(gbx_size_confirmed(twice), "an image read twice over has equal halves");
    return 0;
}
