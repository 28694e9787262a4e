// The models cartdump reads, by the identity that names them.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

#include "cartdump/cartridge_model.h"
#include "device/device_link.h"

namespace cartflash::cartdump {

namespace {

using ModelGetter = const CartridgeModel& (*)();

// One row per model cartdump can read; another model adds its file and its row.
//   model
constexpr std::array<ModelGetter, 6> kModels{{
    n64_model,
    gbx_model,
    sfc_model,
    pce_model,
    fc2_model,
    nes_model,
}};

}  // namespace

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

std::optional<SaveFacts> CartridgeModel::save_facts(const RomMap& map) const {
    SaveFacts facts;
    facts.board = save_board(map);
    const std::uint32_t span = header_spans(map).title;
    if (span == 0) {
        return facts;
    }
    std::vector<std::uint8_t> header(span);
    if (!read(map, 0, header)) {
        return std::nullopt;
    }
    facts.title = check_header(header, map).title;
    return facts;
}

bool read_bus(std::uint32_t address, std::span<std::uint8_t> buffer) {
    const auto length = static_cast<std::uint32_t>(buffer.size());
    return CartridgeTable.read(address, buffer.data(), length) == length;
}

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

const CartridgeModel* attached_model() {
    const std::string_view identity(DeviceIdentity.data());
    for (const ModelGetter get : kModels) {
        const CartridgeModel& model = get();
        if (identity.starts_with(model.identity_key())) {
            return &model;
        }
    }
    return nullptr;
}

}  // namespace cartflash::cartdump
