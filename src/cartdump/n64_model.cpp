// The N64 cartridge: read on the cartridge bus from rom_base, sized by probing where the bus
// floats or the ROM mirrors, its header checked against its boot chip (CIC) and its CRC1/CRC2,
// and stored big-endian (.z64), 16-bit swapped (.v64) or as little-endian words (.n64).
#include "cartdump/cartridge_model.h"
#include "rom/rom.h"

namespace cartflash::cartdump {

namespace {

// Also what size_unit() returns: a length that is no multiple of 4 would leave a partial word that
// the .n64 order can't swap.
constexpr std::uint32_t kWordBytes = 4;     // .n64 swaps whole 32-bit words
constexpr int kWordDigits = 8;              // a 32-bit word in hex
constexpr std::uint32_t kTitleSpan = 0x40;  // the header with its title

std::string hex32(std::uint32_t value) {
    return hex_text(value, kWordDigits);
}

class N64Model final : public CartridgeModel {
public:
    std::string_view name() const override { return "N64"; }
    bool shows_a_window() const override { return true; }

    // The probe reads through the `read` callback it is given, `chunk` bytes being the caller's
    // choice, and starts at rom_base.
    std::optional<std::uint32_t> probe_size(const RomMap& /*map*/, std::uint32_t chunk,
                                            const RomRead& read) const override {
        return rom::probe_n64_rom_size(CartridgeTable.rom_base, chunk, read);
    }

    // A --size past the ROM: the bus floats there.
    bool past_the_rom(std::uint32_t offset, std::span<const std::uint8_t> data) const override {
        // The test takes the bus address of the data, not its offset in the ROM, hence the sum
        // with rom_base.
        return rom::is_floating_bus(CartridgeTable.rom_base + offset, data);
    }

    // back() is the largest size only as long as kN64RomSizes stays in ascending order; a new size
    // has to go in at its place.
    std::uint32_t largest_size() const override { return rom::kN64RomSizes.back(); }
    std::uint32_t size_unit() const override { return kWordBytes; }
    HeaderSpans header_spans(const RomMap& /*map*/) const override {
        // The title lies in the first 0x40 bytes, the 64 without which check_header() finds no
        // header. Checking CRC1/CRC2 takes the longer kN64CheckedLength.
        return {kTitleSpan, rom::kN64CheckedLength, rom::kN64CheckedLength};
    }

    // Fills the fields first, then picks one verdict from a chain where the first case that fits
    // wins, so the order of the branches matters: a wrong magic is reported before the checksums
    // are looked at, and a missing checksum before it would be compared.
    HeaderReport check_header(std::span<const std::uint8_t> rom,
                              const RomMap& /*map*/) const override {
        HeaderReport report;
        const rom::N64Check check = rom::check_n64_rom(rom);
        // Without a header there is nothing to list, so the report leaves here with no fields;
        // below this point check.header may be dereferenced.
        if (!check.header) {
            report.verdict = CheckVerdict::failed;
            report.summary = "no header: the cartridge gave fewer than 64 bytes";
            return report;
        }
        const rom::N64Header& header = *check.header;
        report.title = header.title;
        // The flag that ends each entry is the `quoted` that field_value() in report.cpp tests:
        // the version becomes a JSON number, while a CRC stays text even when its hex digits all
        // happen to be decimal.
        report.fields = {
            {"title", "Title", header.title, true},
            {"game_code", "Game code", header.game_code, true},
            {"version", "Version", std::to_string(header.version), false},
            {"cic", "CIC", rom::cic_name(check.cic), true},
            {"crc1", "CRC1", hex32(header.crc1), true},
            {"crc2", "CRC2", hex32(header.crc2), true},
        };
        // A ROM in .v64 order begins 37 80 40 12 instead of 80 37 12 40 and ends up here, even
        // though its bytes are otherwise complete.
        if (!header.magic_ok()) {
            report.verdict = CheckVerdict::failed;
            report.summary = "header check: the magic at 0x00 is " + hex32(header.magic) +
                             ", not " + hex32(rom::kN64Magic) + ": not an N64 ROM in z64 order";
        } else if (!check.crcs_match.empty()) {
            // More than one CIC can give the CRCs in the header, so the names are collected and
            // the message offers them as alternatives.
            std::vector<std::string> names;
            for (const rom::Cic cic : check.crcs_match) {
                names.emplace_back(rom::cic_name(cic));
            }
            report.verdict = CheckVerdict::failed;
            report.summary =
                "header check: the boot code (0x40-0xFFF) is no known CIC's, yet "
                "CRC1/CRC2 are those of CIC " +
                joined(names, " or ") + ": the boot code is damaged or was misread";
        } else if (!check.computed) {
            // No computed checksums means no evidence either way, so this is not_checked and not
            // failed. The CIC selects the first reason; with a known CIC what remains is a ROM
            // that is too short.
            report.verdict = CheckVerdict::not_checked;
            report.summary = check.cic == rom::Cic::unknown
                                 ? "header check: CIC unknown, CRC1/CRC2 not checked"
                                 : "header check: the ROM is shorter than the checksummed range, "
                                   "CRC1/CRC2 not checked";
        } else if (check.checksum_ok()) {
            report.verdict = CheckVerdict::passed;
            report.summary =
                std::string("header check: CRC1/CRC2 OK (CIC ") + rom::cic_name(check.cic) + ")";
        } else {
            // check.computed has a value here, because the branch for a missing one came earlier
            // in the chain.
            report.verdict = CheckVerdict::failed;
            report.summary = "header check: CRC1/CRC2 differ: the ROM gives " +
                             hex32(check.computed->crc1) + "/" + hex32(check.computed->crc2) +
                             ", the header says " + hex32(header.crc1) + "/" + hex32(header.crc2);
        }
        // Added whatever the verdict, after the header's own fields. header_lines() recognizes the
        // "computed_" at the start of the keys and leaves them out of its side-by-side line, so a
        // new computed field needs the same prefix.
        if (check.computed) {
            report.fields.push_back(
                {"computed_crc1", "Computed CRC1", hex32(check.computed->crc1), true});
            report.fields.push_back(
                {"computed_crc2", "Computed CRC2", hex32(check.computed->crc2), true});
        }
        return report;
    }

    std::vector<std::string> file_formats() const override { return {"z64", "v64", "n64"}; }

    rom::SaveBoard save_board(const RomMap& /*map*/) const override { return rom::SaveBoard::n64; }

    // Works in place and takes the data to be in z64 order, so it must run once on the same bytes.
    // The bytes 80 37 12 40 become 37 80 40 12 as v64 and 40 12 37 80 as n64. A name that is no
    // byte order leaves the data as it is.
    void to_file_format(std::span<std::uint8_t> data, std::string_view format) const override {
        if (const std::optional<rom::ByteOrder> order = rom::byte_order_from_name(format)) {
            rom::convert_from_z64(data, *order);
        }
    }
};

}  // namespace

// The model is built on the first call and lives until the program ends, so callers may keep the
// reference. It has no fields, and sharing the one object carries no state from one use to the
// next.
const CartridgeModel& n64_model() {
    static const N64Model model;
    return model;
}

}  // namespace cartflash::cartdump
