// The header walk and the DAT's verdict, shared by info and dump.
#include "cartdump/report.h"

#include <algorithm>
#include <charconv>

#include "common/outside_text.h"

namespace cartflash::cartdump {

namespace {

constexpr std::size_t kLabelWidth = 15;  // "Computed CRC1: "
// Must match the start of the keys a model gives its computed fields, such as computed_crc1 in the
// N64 model.
constexpr char kComputedPrefix[] = "computed_";

// A field's value for JSON: its text, or the number it writes out.
Json field_value(const HeaderField& field) {
    // Quoted fields skip the number test, so a title or game code made of digits stays a string.
    if (field.quoted) {
        return field.value;
    }
    std::uint64_t number = 0;
    const char* end = field.value.data() + field.value.size();
    const auto [stop, error] = std::from_chars(field.value.data(), end, number);
    // The whole text has to be a number that fits in 64 bits. "12" becomes 12, while "1a" stops
    // before the end and, like an empty or too large value, stays text.
    return error == std::errc{} && stop == end ? Json(number) : Json(field.value);
}

}  // namespace

// Gives one line per field, or a single line with the fields side by side and the computed ones
// left out. With no field to show the result is empty, not one blank line.
std::vector<std::string> header_lines(const HeaderReport& report, FieldLayout layout) {
    std::vector<std::string> lines;
    std::string side_by_side;
    for (const HeaderField& field : report.fields) {
        if (layout == FieldLayout::one_per_line) {
            std::string label = field.label + ":";
            // Pads with spaces to 15 columns: "Title:" has 6 characters and gets 9 more, "Computed
            // CRC1:" has 14 and gets one. A longer label still gets one space before its value.
            label.resize(std::max<std::size_t>(label.size() + 1, kLabelWidth), ' ');
            lines.push_back(label + shown_text(field.value));
        } else if (!field.key.starts_with(kComputedPrefix)) {
            side_by_side +=
                (side_by_side.empty() ? "" : "  ") + field.label + ": " + shown_text(field.value);
        }
    }
    if (!side_by_side.empty()) {
        lines.push_back(side_by_side);
    }
    return lines;
}

Json header_json(const HeaderReport& report, bool with_summary) {
    Json header = Json::object();
    for (const HeaderField& field : report.fields) {
        header[field.key] = field_value(field);
    }
    // Set after the fields, so a field with the key "check" would be overwritten, as would
    // "summary" below.
    header["check"] = verdict_name(report.verdict);
    if (with_summary) {
        header["summary"] = report.summary;
    }
    return header;
}

// match.game must be set for both match and hash_mismatch, and match.rom for match, since they are
// dereferenced. `size` and `digests` are used just for a ROM that is not in the DAT.
std::string dat_summary(const rom::DatMatch& match, const rom::Digests& digests,
                        std::uint64_t size) {
    switch (match.verdict) {
        case rom::DatVerdict::match: {
            std::string line = "DAT: \"" + shown_text(match.game->name) + "\"";
            if (!match.rom->status.empty()) {
                line += " (" + match.rom->status + ")";
            }
            // A null confirmed_by means that size and CRC32 alone matched, and the line says so.
            line += match.confirmed_by != nullptr
                        ? std::string(", size and CRC32 confirmed by ") + match.confirmed_by
                        : std::string(", size and CRC32 (the DAT has no stronger hash)");
            return line;
        }
        case rom::DatVerdict::hash_mismatch:
            return "DAT: size and CRC32 are those of \"" + shown_text(match.game->name) +
                   "\", but a stronger hash differs: a bad dump or another ROM";
        case rom::DatVerdict::not_in_dat:
            break;
    }
    return "DAT: not in the DAT (" + std::to_string(size) + " bytes, CRC32 " +
           rom::crc32_hex(digests.crc32) + ")";
}

const char* dat_verdict_name(rom::DatVerdict verdict) {
    switch (verdict) {
        case rom::DatVerdict::match:
            return "match";
        case rom::DatVerdict::hash_mismatch:
            return "hash mismatch";
        case rom::DatVerdict::not_in_dat:
            break;
    }
    return "not in the DAT";
}

std::string json_line(const Json& json) {
    // -1 keeps the JSON on one line, and `replace` puts U+FFFD where a string is not valid UTF-8;
    // by default the library would throw. Characters beyond ASCII stay as they are, so the format
    // characters are escaped afterwards.
    return escaped_format_characters(json.dump(-1, ' ', false, Json::error_handler_t::replace)) +
           "\n";
}

}  // namespace cartflash::cartdump
