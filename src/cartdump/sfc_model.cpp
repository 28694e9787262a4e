// The Super Famicom / SNES cartridge: read through SNES bus addresses with the read slot, whose
// bank select picks the upper or lower 8 MiB of the bus; its layout (LoROM, HiROM, ExHiROM)
// chosen by scoring the header the console would see at each layout's place; sized by the
// header's ROM size byte, checked against where the ROM mirrors; checked by its checksum; and
// stored in ROM order as .sfc, with no copier header.
#include <algorithm>
#include <vector>

#include "cartdump/cartridge_model.h"
#include "rom/rom.h"

namespace cartflash::cartdump {

namespace {

constexpr std::uint32_t kBusSpace = 1u << 24;  // 24-bit bus addresses
constexpr std::uint32_t kLargestRom = rom::kSfcSizeUnit << rom::kSfcLargestSizeCode;
// The byte-wise writer sends 512 command bytes per data byte: 128 KiB of commands a send.
constexpr std::uint32_t kWriteBatch = 256;

rom::SfcLayout layout_of(const RomMap& map) {
    return static_cast<rom::SfcLayout>(map.layout);
}

class SfcModel final : public CartridgeModel {
public:
    std::string_view name() const override { return "SFC"; }
    WriteReach write_reach() const override { return {kWriteBatch, kBusSpace}; }
    bool vector_is_reset() const override { return true; }

    // The layout of the best header of the three places; LoROM when none scores (the header
    // check then says so). The one place the layout is decided, for info and dump alike.
    std::optional<LayoutChoice> find_layout() const override {
        const rom::SfcBusHeader found = rom::read_sfc_header(read_bus);
        if (!found.read_ok) {
            return std::nullopt;
        }
        if (!found.header) {
            return LayoutChoice{static_cast<int>(rom::SfcLayout::lorom), LayoutSource::none_scored};
        }
        return LayoutChoice{static_cast<int>(found.header->place), LayoutSource::scored};
    }

    std::optional<int> layout_named(std::string_view name) const override {
        for (const rom::SfcLayout layout :
             {rom::SfcLayout::lorom, rom::SfcLayout::hirom, rom::SfcLayout::exhirom}) {
            if (name == rom::sfc_layout_key(layout)) {
                return static_cast<int>(layout);
            }
        }
        return std::nullopt;
    }

    // ROM byte by ROM byte as the layout puts them on the bus, one read per run of bus
    // addresses in a row.
    bool read(const RomMap& map, std::uint32_t offset,
              std::span<std::uint8_t> buffer) const override {
        return rom::read_sfc_rom(layout_of(map), offset, buffer,
                                 static_cast<std::uint32_t>(buffer.size()), read_bus);
    }

    bool probe_reads_the_rom() const override { return true; }

    // The header's size (at most what the layout puts on the bus), less where it mirrors.
    std::optional<std::uint32_t> probe_size(const RomMap& map, std::uint32_t chunk,
                                            const RomRead& read) const override {
        const rom::SfcLayout layout = layout_of(map);
        std::vector<std::uint8_t> header(rom::kSfcHeaderLength);
        if (!read_in_chunks(rom::sfc_header_rom_offset(layout), header, chunk, read)) {
            return std::nullopt;
        }
        const std::optional<rom::SfcHeader> parsed = rom::parse_sfc_header(header, layout);
        const std::optional<std::uint32_t> stated = parsed ? parsed->rom_size() : std::nullopt;
        const std::uint32_t space = stated.value_or(rom::sfc_rom_reach(layout));
        std::vector<std::uint8_t> rom(std::min(space, rom::sfc_rom_reach(layout)));
        if (!read_in_chunks(0, rom, chunk, read)) {
            return std::nullopt;
        }
        return rom::find_sfc_rom_size(rom, space);
    }

    std::uint32_t largest_size() const override { return kLargestRom; }

    HeaderSpans header_spans(const RomMap& map) const override {
        const std::uint32_t header =
            rom::sfc_header_rom_offset(layout_of(map)) + rom::kSfcHeaderLength;
        return {header, header, std::max(map.size, header)};
    }

    HeaderReport check_header(std::span<const std::uint8_t> rom, const RomMap& map) const override {
        HeaderReport report;
        const bool whole = map.size != 0 && rom.size() >= map.size;
        const rom::SfcLayout layout_read = layout_of(map);
        if (map.source == LayoutSource::none_scored) {
            report.verdict = CheckVerdict::failed;
            report.summary =
                "header check: no SNES header scores at the LoROM, HiROM or ExHiROM "
                "place (checksum pair, map mode, reset vector); read as LoROM (--map names "
                "the layout)";
            return report;
        }
        const rom::SfcCheck check = rom::check_sfc_rom(rom, layout_read);
        if (!check.header) {
            report.verdict = CheckVerdict::failed;
            report.summary = std::string("no header: the cartridge gave too few bytes for the ") +
                             rom::sfc_layout_name(layout_read) + " header";
            return report;
        }
        const rom::SfcHeader& header = *check.header;
        const std::optional<std::uint32_t> rom_size = header.rom_size();
        report.title = header.title;
        report.fields = {
            {"title", "Title", header.title, true},
            {"layout", "Layout", rom::sfc_layout_name(header.place), true},
            {"map_mode", "Map mode", hex_text(header.map_mode, 2), true},
            {"cartridge_type", "Cartridge type", hex_text(header.cartridge_type, 2), true},
            {"rom_size", "ROM size", rom_size ? std::to_string(*rom_size) : "unknown", !rom_size},
            {"region", "Region", hex_text(header.region, 2), true},
            {"version", "Version", std::to_string(header.version), false},
            {"checksum", "Checksum", hex_text(header.checksum, 4), true},
            {"complement", "Complement", hex_text(header.complement, 4), true},
        };
        if (whole) {
            report.fields.push_back(
                {"computed_checksum", "Computed checksum", hex_text(check.checksum, 4), true});
        }
        std::vector<std::string> wrong;
        if (!header.checksum_pair_ok()) {
            wrong.push_back("checksum and complement do not add up to 0xFFFF");
        }
        if (whole && header.checksum != check.checksum) {
            wrong.push_back("the checksum is " + hex_text(check.checksum, 4) +
                            ", the header says " + hex_text(header.checksum, 4));
        }
        if (whole && !check.size_ok()) {
            wrong.push_back("the ROM is " + std::to_string(rom.size()) +
                            " bytes, which the header's size byte does not stand for");
        }
        const std::string layout = std::string(rom::sfc_layout_name(header.place)) +
                                   (map.source == LayoutSource::given ? " (--map)" : "");
        if (!wrong.empty()) {
            report.verdict = CheckVerdict::failed;
            report.summary = "header check (" + layout + "): " + joined(wrong, "; ");
            return report;
        }
        report.verdict = CheckVerdict::passed;
        report.summary = whole ? "header check: " + layout + ", checksum and size OK"
                               : "header check: " + layout +
                                     ", checksum pair OK (the checksum covers the whole ROM: "
                                     "dump checks it)";
        return report;
    }

    std::vector<std::string> file_formats() const override { return {"sfc"}; }

    rom::SaveBoard save_board(const RomMap& map) const override {
        return rom::sfc_save_board(layout_of(map));
    }

    // The header at the layout's place alone: its RAM-size byte is the save's size.
    std::optional<SaveFacts> save_facts(const RomMap& map) const override {
        const rom::SfcLayout layout = layout_of(map);
        std::vector<std::uint8_t> block(rom::kSfcHeaderLength);
        if (!read(map, rom::sfc_header_rom_offset(layout), block)) {
            return std::nullopt;
        }
        SaveFacts facts;
        facts.board = save_board(map);
        const std::optional<rom::SfcHeader> header = rom::parse_sfc_header(block, layout);
        if (header && header->score() >= rom::kSfcLeastScore) {
            facts.header = header;  // a header that scores nothing has no RAM-size byte
            facts.title = header->title;
        }
        return facts;
    }
};

}  // namespace

const CartridgeModel& sfc_model() {
    static const SfcModel model;
    return model;
}

}  // namespace cartflash::cartdump
