// The text fields of cartridge headers as cartdump shows them: printable ASCII as it is, any
// other byte as '?'. Pure, for each model's header parser.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace cartflash::rom {

// `byte` when it is printable ASCII (space to tilde), else '?'.
inline char header_char(std::uint8_t byte) {
    constexpr std::uint8_t kFirstPrintable = 0x20;
    constexpr std::uint8_t kLastPrintable = 0x7E;
    return byte >= kFirstPrintable && byte <= kLastPrintable ? static_cast<char>(byte) : '?';
}

// What a zero byte in a title field is: its end (GBX, N64), or padding inside it (SFC).
enum class TitleZero { ends, space };

// A title field's bytes by header_char, each zero byte as `zero` says, trailing spaces trimmed.
inline std::string header_title(std::span<const std::uint8_t> field,
                                TitleZero zero = TitleZero::ends) {
    std::string title;
    for (const std::uint8_t byte : field) {
        if (byte == 0 && zero == TitleZero::ends) {
            break;
        }
        title += byte == 0 ? ' ' : header_char(byte);
    }
    title.erase(title.find_last_not_of(' ') + 1);
    return title;
}

}  // namespace cartflash::rom
