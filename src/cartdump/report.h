// What info and dump show of a cartridge, as text and as --json (nlohmann's ordered JSON, so
// that the keys come in the order they are set): the one walk of the header fields, the DAT's
// verdict, and the JSON text a command prints.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "cartdump/cartridge_model.h"
#include "rom/rom.h"

namespace cartflash::cartdump {

using Json = nlohmann::ordered_json;

// How the header's fields are laid out as text.
enum class FieldLayout {
    one_per_line,  // info: "Label:" padded, then the value, a line each
    one_line,      // dump: "Label: value" side by side; the computed values left to the summary
};

// The header's fields as text lines.
std::vector<std::string> header_lines(const HeaderReport& report, FieldLayout layout);

// The header's fields as a JSON object, then "check" (and "summary" with `with_summary`).
Json header_json(const HeaderReport& report, bool with_summary);

// The DAT's verdict in one line; `size` and `digests` name a ROM that is not in the DAT.
std::string dat_summary(const rom::DatMatch& match, const rom::Digests& digests,
                        std::uint64_t size);

// The DAT's verdict as --json names it: "match", "hash mismatch", "not in the DAT".
const char* dat_verdict_name(rom::DatVerdict verdict);

// `json` as one line of text with its newline; bytes that are no UTF-8 become U+FFFD.
std::string json_line(const Json& json);

}  // namespace cartflash::cartdump
