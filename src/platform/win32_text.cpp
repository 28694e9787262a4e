// UTF-8 to and from UTF-16, the text of the system's wide calls.
#include "platform/win32_parts.h"

namespace cartflash {

// Two calls do the work: the first, without a buffer, only measures; the second fills a string of
// exactly that length. Both are given the strict flag, so bad UTF-8 already ends at the first.
std::optional<std::wstring> wide_text(std::string_view text) {
    // The system call reports a length of zero as an error, so without this an empty text would
    // come back as nullopt, like invalid UTF-8.
    if (text.empty()) {
        return std::wstring();
    }
    const int size = static_cast<int>(text.size());
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(),
                            length) != length) {
        return std::nullopt;
    }
    return wide;
}

// The explicit size keeps a terminating zero out of the count and out of the result.
std::string utf8_text(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return {};
    }
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

}  // namespace cartflash
