// Numbers as the command lines give them, for cartdump and the test-ROM programs alike.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cartflash {

// A whole number in decimal, or in hexadecimal after "0x"; nullopt when empty, out of range or
// holding anything else (a sign, a space). Never octal: "010" is ten.
inline std::optional<std::uint64_t> parse_number(std::string_view text) {
    constexpr int kHexBase = 16;
    constexpr int kDecimalBase = 10;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = hex ? text.substr(2) : text;
    const char* const end = digits.data() + digits.size();
    std::uint64_t value = 0;
    const auto [stop, error] =
        std::from_chars(digits.data(), end, value, hex ? kHexBase : kDecimalBase);
    if (digits.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace cartflash
