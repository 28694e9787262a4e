// The console writers of the update tool: red errors, green progress, plain text.
#include <array>
#include <cstdarg>
#include <string_view>

#include "cartflash/update_tool.h"
#include "platform/platform.h"

namespace cartflash {

namespace {

// Formats a message into a local buffer and hands it to the console in one call. The three public
// writers differ only in the colour they pass: each collects its variable arguments, forwards them
// here and returns the formatter's result.
int write_message(TextColour colour, const char* format, std::va_list args) {
    std::array<char, kMessageCapacity> text{};
    Platform& system = platform();
    const int length = system.format(text.data(), text.size(), format, args);
    // A zero or negative length must not reach the cast below: -1 as std::size_t would give the
    // view a huge length.
    if (length > 0) {
        system.write_console(std::string_view(text.data(), static_cast<std::size_t>(length)),
                             colour);
    }
    return length;
}

}  // namespace

int print_error(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int length = write_message(TextColour::error, format, args);
    // va_end has to run before the return, so the result waits in a local.
    va_end(args);
    return length;
}

int print_notice(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int length = write_message(TextColour::notice, format, args);
    va_end(args);
    return length;
}

int print_plain(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int length = write_message(TextColour::plain, format, args);
    va_end(args);
    return length;
}

}  // namespace cartflash
