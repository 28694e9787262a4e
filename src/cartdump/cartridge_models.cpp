// The models cartdump reads, by the Model that attach_model() reports.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

#include "cartdump/cartridge_model.h"

namespace cartflash::cartdump {

namespace {

// The row holds a function instead of a model object, so the table can be constexpr and a model is
// asked for only when a lookup matches its row.
struct ModelRow {
    Model model;
    const CartridgeModel& (*get)();
};

// One row per model cartdump can read; another model adds its file and its row.
//   model       cartdump's side
constexpr std::array<ModelRow, 6> kModels{{
    {Model::n64, n64_model},
    {Model::gbx, gbx_model},
    {Model::sfc, sfc_model},
    {Model::pce, pce_model},
    {Model::fc2, fc2_model},
    {Model::nes, nes_model},
}};

}  // namespace

// A value outside the enum also ends at the last return, so it reads as "not checked" and never as
// "ok".
const char* verdict_name(CheckVerdict verdict) {
    switch (verdict) {
        case CheckVerdict::passed:
            return "ok";
        case CheckVerdict::failed:
            return "failed";
        case CheckVerdict::not_checked:
            break;
    }
    return "not checked";
}

// `digits` is a minimum: 0x1F with 4 gives "0x001F", while 0x12345 with 4 still prints all five
// digits.
std::string hex_text(std::uint32_t value, int digits) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "0x%0*X", digits, value);
    return text.data();
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? "" : std::string(separator)) + parts[i];
    }
    return text;
}

bool CartridgeModel::read(const RomMap& /*map*/, std::uint32_t offset,
                          std::span<std::uint8_t> buffer) const {
    return read_bus(CartridgeTable.rom_base + offset, buffer);
}

// The bytes come through the virtual read(), so a model that overrides it for ROM bytes apart on
// the bus needs no version of its own here. `facts.header` stays empty on this path.
std::optional<SaveFacts> CartridgeModel::save_facts(const RomMap& map) const {
    SaveFacts facts;
    facts.board = save_board(map);
    const std::uint32_t span = header_spans(map).title;
    // Without a header the board alone is the answer: the title stays empty and the device is not
    // read. That is a success, unlike the nullopt of a failed read below.
    if (span == 0) {
        return facts;
    }
    std::vector<std::uint8_t> header(span);
    if (!read(map, 0, header)) {
        return std::nullopt;
    }
    // Only the title is kept. The verdict is dropped, since the check saw no more than the title's
    // span.
    facts.title = check_header(header, map).title;
    return facts;
}

// A short count is a failure as a whole, though the buffer may already hold some of the bytes.
bool read_bus(std::uint32_t address, std::span<std::uint8_t> buffer) {
    const auto length = static_cast<std::uint32_t>(buffer.size());
    return CartridgeTable.read(address, buffer.data(), length) == length;
}

// 1200 bytes in chunks of 512 become reads of 512, 512 and 176. `chunk` must be above 0, since the
// loop advances by it. An empty buffer succeeds without a read, and the first failure stops the
// run.
bool read_in_chunks(std::uint32_t offset, std::span<std::uint8_t> buffer, std::uint32_t chunk,
                    const RomRead& read) {
    for (std::size_t done = 0; done < buffer.size(); done += chunk) {
        const std::size_t length = std::min<std::size_t>(chunk, buffer.size() - done);
        if (!read(offset + static_cast<std::uint32_t>(done), buffer.subspan(done, length))) {
            return false;
        }
    }
    return true;
}

const CartridgeModel* cartdump_model(Model model) {
    for (const ModelRow& row : kModels) {
        if (row.model == model) {
            return &row.get();
        }
    }
    return nullptr;
}

}  // namespace cartflash::cartdump
