// The uncoloured console printer.
//
// The text is formatted here with the C library and handed to the platform's console writer,
// the same writer the coloured messages use, so that nothing is held back in a C runtime
// buffer and all output keeps the order in which it was issued.
#include "common/print_out.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace cartflash {

int print_out(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) {
        va_end(args);
        return 0;
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(static_cast<std::size_t>(length));
    platform().write_console(text, TextColour::plain);
    return length;
}

}  // namespace cartflash
