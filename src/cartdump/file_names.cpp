// cartdump's file names: made from outside text, temporary, and numbered.
#include "cartdump/file_names.h"

#include <array>
#include <cctype>
#include <optional>

#include "common/outside_text.h"

namespace cartflash::cartdump {

namespace {

// Characters that no file name may hold on Windows (besides the control characters).
constexpr std::string_view kRefusedCharacters = "<>:\"/\\|?*";
constexpr char kReplacement = '_';
constexpr std::string_view kEmptyName = "cartridge";
constexpr unsigned kContinuationMask = 0xC0;
constexpr unsigned kContinuationTag = 0x80;
constexpr std::string_view kTagDigits = "0123456789abcdefghijklmnopqrstuvwxyz";

// Windows' reserved device names: a name whose part before the first dot is one of these
// (in any case, trailing spaces ignored) opens the device, not a file. Columns: the name, and
// whether a digit 1-9 follows it.
struct ReservedName {
    std::string_view stem;
    bool numbered;
};
constexpr std::array<ReservedName, 6> kReservedNames{{
    {"CON", false},
    {"PRN", false},
    {"AUX", false},
    {"NUL", false},
    {"COM", true},
    {"LPT", true},
}};

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Whether `stem`, the part of a name before its first dot, is a reserved device name.
bool is_reserved(std::string_view stem) {
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    for (const ReservedName& reserved : kReservedNames) {
        if (!reserved.numbered) {
            if (same_letters(stem, reserved.stem)) {
                return true;
            }
        } else if (stem.size() == reserved.stem.size() + 1 &&
                   same_letters(stem.substr(0, reserved.stem.size()), reserved.stem) &&
                   stem.back() >= '1' && stem.back() <= '9') {
            return true;
        }
    }
    return false;
}

void drop_trailing_dots_and_spaces(std::string& name) {
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) {
        name.pop_back();
    }
}

// Where the extension of `name` starts (its last dot), or the end when it has none; a leading
// dot starts no extension.
std::size_t extension_start(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name.size() : dot;
}

}  // namespace

std::string_view cut_to_fit(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    while (end > 0 &&
           (static_cast<unsigned char>(text[end]) & kContinuationMask) == kContinuationTag) {
        --end;
    }
    return text.substr(0, end);
}

namespace {

// `text` as a name of at most `room` bytes, without an extension.
std::string stem_from(std::string_view text, std::size_t room) {
    std::string name;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::optional<Utf8Character> character = utf8_character_at(text, at);
        if (!character) {
            name += kReplacement;
            ++at;
            continue;
        }
        const char32_t c = character->code_point;
        if (is_format_character(c)) {
            // dropped: it shows nothing but can turn the name around
        } else if (is_control_character(c) ||
                   (c < kContinuationTag &&
                    kRefusedCharacters.find(static_cast<char>(c)) != std::string_view::npos)) {
            name += kReplacement;
        } else {
            name.append(text.substr(at, character->length));
        }
        at += character->length;
    }
    name = std::string(cut_to_fit(name, room));
    drop_trailing_dots_and_spaces(name);
    if (name.find_first_not_of(". ") == std::string::npos) {
        name = kEmptyName;
    }
    const std::size_t stem_end = std::min(name.find('.'), name.size());
    if (is_reserved(std::string_view(name).substr(0, stem_end))) {
        name.insert(stem_end, 1, kReplacement);
        name = std::string(cut_to_fit(name, room));
        drop_trailing_dots_and_spaces(name);
    }
    return name;
}

}  // namespace

std::string file_name_from(std::string_view text, std::string_view extension) {
    return stem_from(text, kLongestFileName - 1 - extension.size()) + "." + std::string(extension);
}

std::string file_base_from(std::string_view text) {
    return stem_from(text, kLongestFileName - kLongestSuffix);
}

std::size_t name_start(std::string_view path) {
    const std::size_t last = path.find_last_of(kPathSeparators);
    return last == std::string_view::npos ? 0 : last + 1;
}

std::string temporary_tag(std::uint64_t seed) {
    std::string tag;
    for (std::size_t i = 0; i < kTemporaryTagLength; ++i) {
        tag += kTagDigits[seed % kTagDigits.size()];
        seed /= kTagDigits.size();
    }
    return tag;
}

std::string temporary_path(std::string_view path, std::string_view tag) {
    const std::size_t start = name_start(path);
    const std::string_view name = path.substr(start);
    const std::size_t room = kLongestFileName - 2 - tag.size() - kPartSuffix.size();
    return std::string(path.substr(0, start)) + "." + std::string(cut_to_fit(name, room)) + "." +
           std::string(tag) + std::string(kPartSuffix);
}

std::string numbered_path(std::string_view path, unsigned number) {
    const std::size_t start = name_start(path);
    const std::string_view name = path.substr(start);
    const std::string mark = " (" + std::to_string(number) + ")";
    std::size_t split = extension_start(name);
    if (name.size() - split + mark.size() >= kLongestFileName) {
        split = name.size();  // an extension that leaves no room is part of the name
    }
    const std::string_view extension = name.substr(split);
    const std::size_t room = kLongestFileName - mark.size() - extension.size();
    return std::string(path.substr(0, start)) +
           std::string(cut_to_fit(name.substr(0, split), room)) + mark + std::string(extension);
}

}  // namespace cartflash::cartdump
