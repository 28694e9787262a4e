// The Linux console: text on file descriptor 1 (coloured on a terminal), the exit prompt's
// single key on a terminal in key mode (put back however the process ends), the signals that
// ask cartdump to stop, and the message formatter.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <string>

#include "platform/linux_parts.h"

namespace cartflash {

namespace {

constexpr int kStandardInput = STDIN_FILENO;
constexpr int kStandardOutput = STDOUT_FILENO;

constexpr std::string_view kErrorColour = "\033[91m";   // bright red
constexpr std::string_view kNoticeColour = "\033[92m";  // bright green
constexpr std::string_view kResetColour = "\033[0m";

// The signals that end a process waiting for a key: Ctrl+C and Ctrl+\ at the keyboard, a kill
// from outside, and the terminal going away.
constexpr std::array<int, 4> kEndingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The terminal's settings from before a key read, for as long as the read has changed them.
// A signal handler reaches nothing but process-wide data, so this one record of the console
// exists for restore_terminal_and_end(); `held` says whether there is anything to put back.
struct HeldTerminal {
    termios saved{};
    volatile std::sig_atomic_t held = 0;
};
HeldTerminal TerminalInKeyMode;

// Puts the terminal back and ends the process by the same signal, as if the handler had never
// been there. Only async-signal-safe calls: tcsetattr and raise. The handler was installed with
// SA_RESETHAND (the default action is back on entry) and SA_NODEFER (the signal is not blocked
// here), so the raise ends the process at once.
void restore_terminal_and_end(int signal_number) {
    const int saved_errno = errno;
    if (TerminalInKeyMode.held != 0) {
        ::tcsetattr(kStandardInput, TCSANOW, &TerminalInKeyMode.saved);
    }
    ::raise(signal_number);
    errno = saved_errno;
}

// Holds the terminal on standard input in key mode for as long as it lives: no line editing, no
// echo, and a read returns with the first byte that comes. The settings from before come back
// when it goes, and also should one of kEndingSignals end the process meanwhile. A signal that
// was ignored stays ignored; the others' old handling returns when it goes.
class KeyMode {
public:
    explicit KeyMode(const termios& saved) {
        TerminalInKeyMode.saved = saved;
        TerminalInKeyMode.held = 1;
        // The handlers go in before the terminal changes, so that there is no moment at which
        // the terminal is changed and a signal would leave it so.
        struct sigaction restore {};
        restore.sa_handler = restore_terminal_and_end;
        sigemptyset(&restore.sa_mask);
        restore.sa_flags = SA_RESETHAND | SA_NODEFER;
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            replaced_[i] = ::sigaction(kEndingSignals[i], nullptr, &previous_[i]) == 0 &&
                           previous_[i].sa_handler != SIG_IGN &&
                           ::sigaction(kEndingSignals[i], &restore, nullptr) == 0;
        }
        termios keys = saved;
        keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // ISIG stays: Ctrl+C still works
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        set_terminal(keys);
    }
    ~KeyMode() {
        set_terminal(TerminalInKeyMode.saved);
        TerminalInKeyMode.held = 0;
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            if (replaced_[i]) {
                ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
            }
        }
    }
    KeyMode(const KeyMode&) = delete;
    KeyMode& operator=(const KeyMode&) = delete;

private:
    static void set_terminal(const termios& settings) {
        while (::tcsetattr(kStandardInput, TCSANOW, &settings) != 0 && errno == EINTR) {
        }
    }

    std::array<struct sigaction, kEndingSignals.size()> previous_{};
    std::array<bool, kEndingSignals.size()> replaced_{};
};

// One byte of standard input; -1 at its end or on failure.
int read_byte() {
    unsigned char character = 0;
    for (;;) {
        const ssize_t got = ::read(kStandardInput, &character, 1);
        if (got == 1) {
            return character;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return -1;
    }
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // console output is best effort
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string_view colour_sequence(TextColour colour) {
    switch (colour) {
        case TextColour::error:
            return kErrorColour;
        case TextColour::notice:
            return kNoticeColour;
        case TextColour::plain:
            break;
    }
    return {};
}

// The signals that ask a running cartdump to stop between two commands: Ctrl+C, a polite kill,
// and the terminal going away (a closed window, a dropped ssh connection).
constexpr std::array<int, 3> kStopSignals{SIGINT, SIGTERM, SIGHUP};

// Set by the signal handler; a handler reaches nothing but process-wide data.
volatile std::sig_atomic_t InterruptSeen = 0;

void note_interrupt(int) {
    InterruptSeen = 1;
}

}  // namespace

void write_terminal_text(std::string_view text, TextColour colour) {
    if (text.empty()) {
        return;
    }
    const std::string_view sequence = colour_sequence(colour);
    if (sequence.empty() || ::isatty(kStandardOutput) == 0) {
        write_all(kStandardOutput, text);
        return;
    }
    // One write, so that the colour never outlives its text.
    std::string coloured;
    coloured.reserve(sequence.size() + text.size() + kResetColour.size());
    coloured.append(sequence).append(text).append(kResetColour);
    write_all(kStandardOutput, coloured);
}

// The terminal goes into key mode before the prompt is written: once the prompt shows, a key is
// read at once and never echoed by the terminal.
int prompt_for_terminal_key(std::string_view prompt) {
    termios saved{};
    if (::isatty(kStandardInput) == 0 || ::tcgetattr(kStandardInput, &saved) != 0) {
        write_terminal_text(prompt, TextColour::plain);
        return read_byte();  // a pipe, a file or nothing: the next byte or the end at once
    }
    const KeyMode keys(saved);
    write_terminal_text(prompt, TextColour::plain);
    const int key = read_byte();
    if (key >= 0) {
        // An arrow or function key sends several bytes at once; the rest of it must not reach
        // whatever reads the terminal next (the shell).
        ::tcflush(kStandardInput, TCIFLUSH);
    }
    return key;
}

void note_interrupt_signals() {
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // a device read under way finishes; the flag waits
    for (const int signal_number : kStopSignals) {
        ::sigaction(signal_number, &action, nullptr);
    }
}

bool interrupt_noted() {
    return InterruptSeen != 0;
}

int format_message(char* buffer, std::size_t capacity, const char* format, std::va_list args) {
    if (buffer == nullptr || capacity == 0) {
        return 0;
    }
    const int length = std::vsnprintf(buffer, capacity, format, args);
    if (length < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return static_cast<int>(std::min(static_cast<std::size_t>(length), capacity - 1));
}

}  // namespace cartflash
