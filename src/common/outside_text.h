// Text that comes from outside the program (the reader's identity, a cartridge header's title
// and codes, a DAT's names) made safe to show: control and format characters, which could move
// the cursor, recolour the terminal or reverse the text around them, are shown as escapes
// instead, and bytes that are no UTF-8 likewise. The same rules serve the terminal, --json and
// the file names made from such text, so that all three agree on what is a character.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cartflash {

// One character of UTF-8 text: its code point and how many bytes it took.
struct Utf8Character {
    char32_t code_point = 0;
    std::size_t length = 0;
};

// The character that starts at `text[at]`; nullopt where the bytes there are no well-formed
// UTF-8 (a stray continuation byte, a cut or overlong sequence, a surrogate, past U+10FFFF).
std::optional<Utf8Character> utf8_character_at(std::string_view text, std::size_t at);

// Whether `c` is a control character (C0, DEL, C1).
bool is_control_character(char32_t c);

// Whether `c` is a format character that changes how the text around it shows without showing
// itself: zero-width characters, the bidirectional marks, embeddings, overrides and isolates,
// the word joiner and the byte-order mark.
bool is_format_character(char32_t c);

// `text` for the terminal and the report: control characters below U+0080 and bytes that are
// no UTF-8 as "\xNN", other control and format characters as "\uNNNN", a backslash as "\\"
// (so that no escape can be faked); everything else as it is.
std::string shown_text(std::string_view text);

// A path for the terminal and the report: as shown_text, but a backslash kept as it is, since
// in a path it is Windows' separator (names made from outside text never hold one; the rest
// of the path is the user's own).
std::string shown_path(std::string_view path);

// `text` as a JSON string, quotes included: '"' and '\' escaped, control and format characters
// as "\uNNNN", and bytes that are no UTF-8 as the text "\xNN" (JSON holds UTF-8 only).
std::string json_string(std::string_view text);

// `json`, serialized JSON, with every C1 control and format character (which the JSON
// library leaves as they are) as a "\uNNNN" escape: in serialized JSON they stand only inside
// strings, where the escape means the same character.
std::string escaped_format_characters(std::string_view json);

}  // namespace cartflash
