// The Windows console: text on the standard output handle (coloured on a console, and given to
// it as UTF-16), the exit prompt's single key on a console in key mode (put back however the
// process ends), and the message formatter, wvsprintfA.
#include <algorithm>
#include <cstring>

#include "platform/win32_parts.h"

namespace cartflash {

namespace {

// wvsprintfA never writes more than this many characters, terminating zero included.
constexpr std::size_t kFormatterLimit = 1024;

// wvsprintfA reports the characters it stored; should it ever report nothing useful, the
// terminating zero it always writes tells the length.
int stored_length(const char* buffer, int reported, std::size_t limit) {
    if (reported >= 0 && static_cast<std::size_t>(reported) < limit) {
        return reported;
    }
    return static_cast<int>(strnlen(buffer, limit - 1));
}

// Text attributes of the coloured console writers.
constexpr WORD kAttributeError = FOREGROUND_RED | FOREGROUND_INTENSITY;     // 0x0C
constexpr WORD kAttributeNotice = FOREGROUND_GREEN | FOREGROUND_INTENSITY;  // 0x0A

// The console's input mode from before a key read, for as long as the read has changed it.
// A control handler runs on a thread of its own and reaches nothing but process-wide data, so
// this one record of the console exists for restore_console_and_end(); `held` says whether
// there is anything to put back.
struct HeldConsole {
    HANDLE input = nullptr;
    DWORD mode = 0;
    volatile LONG held = 0;
};
HeldConsole ConsoleInKeyMode;

// Ctrl+C, Ctrl+Break or the window closing while the prompt waits: the console is the user's
// (cmd.exe goes on with it), so its mode goes back first. FALSE passes the event on to the
// next handler, in the end the system's own, which ends the process as it would have.
BOOL WINAPI restore_console_and_end(DWORD /*event*/) {
    if (ConsoleInKeyMode.held != 0) {
        SetConsoleMode(ConsoleInKeyMode.input, ConsoleInKeyMode.mode);
    }
    return FALSE;
}

// Holds the console input in key mode for as long as it lives: no line editing and no echo;
// processed input (Ctrl+C) stays as the user had it. The mode from before comes back when it
// goes, and also should a console control event end the process meanwhile.
class KeyMode {
public:
    KeyMode(HANDLE input, DWORD saved) {
        ConsoleInKeyMode.input = input;
        ConsoleInKeyMode.mode = saved;
        ConsoleInKeyMode.held = 1;
        handler_ = SetConsoleCtrlHandler(restore_console_and_end, TRUE) != FALSE;
        SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
        // On Windows this only looks at the next event and leaves it. Wine's console on a Unix
        // terminal takes the terminal out of its echoing line mode only when the program first
        // reads or peeks at its input (counting the events is not enough), and does so on a
        // thread of its own: done here, before the prompt is written, a key pressed once the
        // prompt shows is no longer echoed by the terminal.
        INPUT_RECORD next{};
        DWORD seen = 0;
        PeekConsoleInputA(input, &next, 1, &seen);
    }
    ~KeyMode() {
        SetConsoleMode(ConsoleInKeyMode.input, ConsoleInKeyMode.mode);
        ConsoleInKeyMode.held = 0;
        if (handler_) {
            SetConsoleCtrlHandler(restore_console_and_end, FALSE);
        }
    }
    KeyMode(const KeyMode&) = delete;
    KeyMode& operator=(const KeyMode&) = delete;

private:
    bool handler_ = false;
};

// Keys that type nothing of their own and that a user holds or toggles rather than presses
// "as any key": a press of one of them does not end the wait.
bool is_modifier(WORD virtual_key) {
    switch (virtual_key) {
        case VK_SHIFT:
        case VK_CONTROL:
        case VK_MENU:
        case VK_LSHIFT:
        case VK_RSHIFT:
        case VK_LCONTROL:
        case VK_RCONTROL:
        case VK_LMENU:
        case VK_RMENU:
        case VK_LWIN:
        case VK_RWIN:
        case VK_CAPITAL:
        case VK_NUMLOCK:
        case VK_SCROLL:
            return true;
        default:
            return false;
    }
}

// Waits for the next key press among the console's input events. Releases, modifiers alone,
// mouse, focus, menu and window-size events are passed over; the release of the Enter that
// started the program is one of them.
// Result: the key's character in the console's code page, 0 for a key without one (an arrow,
// a function key); -1 when the console cannot be read.
int read_key_press(HANDLE input) {
    for (;;) {
        INPUT_RECORD event{};
        DWORD got = 0;
        if (!ReadConsoleInputA(input, &event, 1, &got)) {
            return -1;
        }
        if (got == 0 || event.EventType != KEY_EVENT) {
            continue;
        }
        const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
        if (key.bKeyDown && !is_modifier(key.wVirtualKeyCode)) {
            return static_cast<unsigned char>(key.uChar.AsciiChar);
        }
    }
}

// WriteFile to a pipe or console normally takes everything at once; a short write is
// continued rather than lost.
void write_all(HANDLE output, std::string_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), MAXDWORD));
        if (!WriteFile(output, text.data(), chunk, &written, nullptr) || written == 0) {
            return;
        }
        text.remove_prefix(written);
    }
}

}  // namespace

// A console would read bytes in its own code page, so it is given the text as UTF-16, in pieces
// that end on a whole character. What is no UTF-8 goes as the bytes it is.
void write_text(HANDLE output, std::string_view text) {
    DWORD mode = 0;
    const std::optional<std::wstring> wide =
        GetConsoleMode(output, &mode) ? wide_text(text) : std::nullopt;
    if (!wide) {
        write_all(output, text);
        return;
    }
    std::wstring_view rest = *wide;
    while (!rest.empty()) {
        std::size_t piece = std::min(rest.size(), kLargestConsolePiece);
        if (piece < rest.size() && IS_HIGH_SURROGATE(rest[piece - 1])) {
            --piece;
        }
        DWORD written = 0;
        if (!WriteConsoleW(output, rest.data(), static_cast<DWORD>(piece), &written, nullptr) ||
            written == 0) {
            return;
        }
        rest.remove_prefix(written);
    }
}

void write_console_text(std::string_view text, TextColour colour) {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == INVALID_HANDLE_VALUE || output == nullptr) {
        return;
    }
    // Only a console has a text attribute; a pipe or a file gets the text unchanged.
    CONSOLE_SCREEN_BUFFER_INFO saved{};
    const bool recolour = colour != TextColour::plain && GetConsoleScreenBufferInfo(output, &saved);
    if (recolour) {
        SetConsoleTextAttribute(output,
                                colour == TextColour::error ? kAttributeError : kAttributeNotice);
    }
    write_text(output, text);
    if (recolour) {
        SetConsoleTextAttribute(output, saved.wAttributes);
    }
}

// Standard input is read with the console's own events or with ReadFile, not the C
// library, so that no C runtime buffer stands between the prompt and the key. The console
// goes into key mode before the prompt is written: once the prompt shows, a
// key is taken as a key press, never echoed into a line that waits for Enter.
int prompt_for_console_key(std::string_view prompt) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input != INVALID_HANDLE_VALUE && input != nullptr && GetConsoleMode(input, &mode)) {
        const KeyMode keys(input, mode);
        write_console_text(prompt, TextColour::plain);
        return read_key_press(input);
    }
    write_console_text(prompt, TextColour::plain);
    if (input == INVALID_HANDLE_VALUE || input == nullptr) {
        return -1;
    }
    // A pipe or a file: the next byte, or the end at once.
    unsigned char character = 0;
    DWORD got = 0;
    if (!ReadFile(input, &character, 1, &got, nullptr) || got == 0) {
        return -1;
    }
    return character;
}

int format_message(char* buffer, std::size_t capacity, const char* format, std::va_list args) {
    if (capacity == 0) {
        return 0;
    }
    if (capacity >= kFormatterLimit) {
        return stored_length(buffer, wvsprintfA(buffer, format, args), kFormatterLimit);
    }
    // A buffer smaller than the formatter's limit could be overrun: format aside and cut.
    std::array<char, kFormatterLimit> full{};
    const int length =
        stored_length(full.data(), wvsprintfA(full.data(), format, args), full.size());
    const std::size_t kept = std::min(static_cast<std::size_t>(length), capacity - 1);
    std::memcpy(buffer, full.data(), kept);
    buffer[kept] = '\0';
    return static_cast<int>(kept);
}

}  // namespace cartflash
