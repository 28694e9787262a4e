// The escapes of outside text: one UTF-8 reader and one table of the characters shown escaped.
#include "common/outside_text.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace cartflash {

namespace {

// The ranges of format characters shown escaped and kept out of file names.
// Columns: first, last code point, what they are.
struct CharacterRange {
    char32_t first;
    char32_t last;
    const char* what;
};
constexpr std::array<CharacterRange, 9> kFormatCharacters{{
    {0x00AD, 0x00AD, "soft hyphen"},
    {0x061C, 0x061C, "Arabic letter mark"},
    {0x180E, 0x180E, "Mongolian vowel separator"},
    {0x200B, 0x200F, "zero-width space, non-joiner, joiner; left-to-right, right-to-left mark"},
    {0x2028, 0x2029, "line and paragraph separator"},
    {0x202A, 0x202E, "bidirectional embeddings, pop, overrides"},
    {0x2060, 0x2064, "word joiner, invisible operators"},
    {0x2066, 0x2069, "bidirectional isolates and their pop"},
    {0xFEFF, 0xFEFF, "byte-order mark (zero-width no-break space)"},
}};

constexpr char32_t kLastAsciiControl = 0x1F;
constexpr char32_t kDelete = 0x7F;
constexpr char32_t kFirstC1 = 0x80;
constexpr char32_t kLastC1 = 0x9F;
constexpr char32_t kFirstSurrogate = 0xD800;
constexpr char32_t kLastSurrogate = 0xDFFF;
constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr unsigned kContinuationMask = 0xC0;
constexpr unsigned kContinuationTag = 0x80;
constexpr unsigned kContinuationBits = 6;
constexpr unsigned kPayloadMask = 0x3F;

// UTF-8 lead bytes. Columns: mask, tag, payload bits of the lead byte, length, least code
// point (a smaller one in as many bytes is overlong).
struct LeadByte {
    unsigned mask;
    unsigned tag;
    unsigned payload;
    std::size_t length;
    char32_t least;
};
constexpr std::array<LeadByte, 4> kLeadBytes{{
    {0x80, 0x00, 0x7F, 1, 0x0},
    {0xE0, 0xC0, 0x1F, 2, 0x80},
    {0xF0, 0xE0, 0x0F, 3, 0x800},
    {0xF8, 0xF0, 0x07, 4, 0x10000},
}};

std::string hex_escape(const char* format, unsigned value) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), format, value);
    return text.data();
}

}  // namespace

std::optional<Utf8Character> utf8_character_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) {
        return std::nullopt;
    }
    const auto lead = static_cast<unsigned char>(text[at]);
    for (const LeadByte& form : kLeadBytes) {
        if ((lead & form.mask) != form.tag) {
            continue;
        }
        if (text.size() - at < form.length) {
            return std::nullopt;
        }
        char32_t code_point = lead & form.payload;
        for (std::size_t i = 1; i < form.length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & kContinuationMask) != kContinuationTag) {
                return std::nullopt;
            }
            code_point = (code_point << kContinuationBits) | (next & kPayloadMask);
        }
        if (code_point < form.least || code_point > kLastCodePoint ||
            (code_point >= kFirstSurrogate && code_point <= kLastSurrogate)) {
            return std::nullopt;
        }
        return Utf8Character{code_point, form.length};
    }
    return std::nullopt;  // a continuation byte or 0xF8 and above
}

bool is_control_character(char32_t c) {
    return c <= kLastAsciiControl || c == kDelete || (c >= kFirstC1 && c <= kLastC1);
}

bool is_format_character(char32_t c) {
    for (const CharacterRange& range : kFormatCharacters) {
        if (c >= range.first && c <= range.last) {
            return true;
        }
    }
    return false;
}

namespace {

std::string shown(std::string_view text, bool escape_backslash) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::optional<Utf8Character> character = utf8_character_at(text, at);
        if (!character) {
            out += hex_escape("\\x%02X", static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        const char32_t c = character->code_point;
        if (c == '\\' && escape_backslash) {
            out += "\\\\";
        } else if (c < kFirstC1 && is_control_character(c)) {
            out += hex_escape("\\x%02X", static_cast<unsigned>(c));
        } else if (is_control_character(c) || is_format_character(c)) {
            out += hex_escape("\\u%04X", static_cast<unsigned>(c));
        } else {
            out.append(text.substr(at, character->length));
        }
        at += character->length;
    }
    return out;
}

}  // namespace

std::string shown_text(std::string_view text) {
    return shown(text, true);
}

std::string shown_path(std::string_view path) {
    return shown(path, false);
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    std::size_t at = 0;
    while (at < text.size()) {
        const std::optional<Utf8Character> character = utf8_character_at(text, at);
        if (!character) {
            out += hex_escape("\\\\x%02X", static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        const char32_t c = character->code_point;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (is_control_character(c) || is_format_character(c)) {
            out += hex_escape("\\u%04x", static_cast<unsigned>(c));
        } else {
            out.append(text.substr(at, character->length));
        }
        at += character->length;
    }
    return out + "\"";
}

std::string escaped_format_characters(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    std::size_t at = 0;
    while (at < json.size()) {
        const std::optional<Utf8Character> character = utf8_character_at(json, at);
        const std::size_t length = character ? character->length : 1;
        if (character && character->code_point >= kFirstC1 &&
            (is_control_character(character->code_point) ||
             is_format_character(character->code_point))) {
            out += hex_escape("\\u%04x", static_cast<unsigned>(character->code_point));
        } else {
            out.append(json.substr(at, length));
        }
        at += length;
    }
    return out;
}

}  // namespace cartflash
