// The Game Boy (Color) cartridge: read through the reader's linear 24-bit ROM address (the
// reader does the banking; rom_base 0), sized by the header's ROM size code and confirmed by
// the overdump test, its header checked by the logo, the header checksum and the global
// checksum, and stored as it is, as .gbc when the CGB flag says Game Boy Color, else .gb.
#include <algorithm>
#include <vector>

#include "cartdump/cartridge_model.h"
#include "rom/rom.h"

namespace cartflash::cartdump {

namespace {

// Answers what the dump code asks about a Game Boy cartridge: how large it is, which bytes its
// header needs and whether they hold together. The class keeps no state: its answers come from the
// map, the read function or the bytes passed in, and the rom functions do the parsing and the
// checksums. The map's size decides how much check_header judges. With size 0, or fewer bytes than
// that size, the logo and the header checksum count; with the whole ROM, the global checksum and
// the size count too.
class GbxModel final : public CartridgeModel {
public:
    std::string_view name() const override { return "GBX"; }
    bool shows_a_window() const override { return true; }

    std::optional<std::uint32_t> probe_size(const RomMap& /*map*/, std::uint32_t chunk,
                                            const RomRead& read) const override {
        // The probe picks its own offsets and buffer lengths; the wrapper passes each request on
        // with `chunk`, so the probe needs no knowledge of the reader's limit.
        return rom::probe_gbx_rom_size(
            [chunk, &read](std::uint32_t offset, std::span<std::uint8_t> buffer) {
                return read_in_chunks(offset, buffer, chunk, read);
            });
    }

    std::uint32_t largest_size() const override { return rom::kGbxLargestRom; }

    HeaderSpans header_spans(const RomMap& map) const override {
        // With map.size still 0 the last span falls back to the header's end, so it is never
        // shorter than the header.
        return {rom::kGbxHeaderEnd, rom::kGbxHeaderEnd, std::max(map.size, rom::kGbxHeaderEnd)};
    }

    HeaderReport check_header(std::span<const std::uint8_t> rom, const RomMap& map) const override {
        HeaderReport report;
        const rom::GbxCheck check = rom::check_gbx_rom(rom);
        // Returns before the fields are filled in: without a header there is nothing to show, and
        // `header` below would refer to nothing.
        if (!check.header) {
            report.verdict = CheckVerdict::failed;
            report.summary = "no header: the cartridge gave fewer than 336 bytes";
            return report;
        }
        const rom::GbxHeader& header = *check.header;
        const char* type = rom::gbx_cartridge_type_name(header.cartridge_type);
        const std::optional<std::uint32_t> rom_size = header.rom_size();
        const std::optional<std::uint32_t> ram_size = header.ram_size();
        report.title = header.title;
        report.extension = header.extension();
        // Filled in before the checks, so a failed report still shows what the header says. An
        // unknown cartridge type keeps its bare hex value.
        report.fields = {
            {"title", "Title", header.title, true},
            {"cgb_flag", "CGB flag", hex_text(header.cgb_flag, 2), true},
            {"cartridge_type", "Cartridge type",
             hex_text(header.cartridge_type, 2) + (type != nullptr ? std::string(" ") + type : ""),
             true},
            {"rom_size", "ROM size", rom_size ? std::to_string(*rom_size) : "unknown", !rom_size},
            {"ram_size", "RAM size", ram_size ? std::to_string(*ram_size) : "unknown", !ram_size},
            {"version", "Version", std::to_string(header.version), false},
            {"header_checksum", "Header checksum", hex_text(header.header_checksum, 2), true},
            {"global_checksum", "Global checksum", hex_text(header.global_checksum, 4), true},
        };
        // Gathers each mismatch instead of stopping at the first, so one summary names them all.
        std::vector<std::string> wrong;
        if (!header.logo_ok()) {
            wrong.push_back("the logo is not the console's");
        }
        if (!check.header_checksum_ok()) {
            wrong.push_back("the header checksum is " + hex_text(check.header_checksum, 2) +
                            ", the header says " + hex_text(header.header_checksum, 2));
        }
        // The global checksum and the size can't be judged from part of a ROM. For a map of 32768
        // bytes, 336 bytes read give false and 32768 give true; a map of size 0 gives false
        // however much was read.
        const bool whole = map.size != 0 && rom.size() >= map.size;
        if (whole && !check.global_checksum_ok()) {
            wrong.push_back("the global checksum is " + hex_text(check.global_checksum, 4) +
                            ", the header says " + hex_text(header.global_checksum, 4));
        }
        if (whole && !check.size_ok()) {
            wrong.push_back("the ROM is " + std::to_string(rom.size()) +
                            " bytes, the header says " +
                            (rom_size ? std::to_string(*rom_size) : std::string("no size")));
        }
        if (!wrong.empty()) {
            report.verdict = CheckVerdict::failed;
            report.summary = "header check: " + joined(wrong, "; ");
            return report;
        }
        report.verdict = CheckVerdict::passed;
        report.summary = whole ? "header check: logo, header checksum, global checksum and size OK"
                               : "header check: logo and header checksum OK (the global "
                                 "checksum covers the whole ROM: dump checks it)";
        return report;
    }

    std::vector<std::string> file_formats() const override { return {"gb"}; }

    rom::SaveBoard save_board(const RomMap& /*map*/) const override { return rom::SaveBoard::gbx; }
};

}  // namespace

const CartridgeModel& gbx_model() {
    // Built at the first call and kept until the process ends, so callers may hold on to the
    // reference.
    static const GbxModel model;
    return model;
}

}  // namespace cartflash::cartdump
