// The Windows platform: drives, uncached device files, sends that count once flushed, the
// host-wide device lock as a named mutex, the console and waits, through the Win32 API. On a
// console the exit prompt takes a single key.
//
// Device files are read with the system cache bypassed, which makes Windows insist on
// buffers, lengths and file positions aligned to the drive's sectors. Callers of the platform
// may pass any buffer, length and position, so every read that is not aligned goes through an
// aligned bounce buffer of the drive's whole sectors that hold the range, and the read position
// of each open file is kept here rather than in the file object, whose own pointer only ever
// sits on a sector boundary. The sector size is the drive's own, as the system reports it.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_win32.h"
#include "platform/sector_window.h"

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

// The largest distance SetFilePointer takes from the start of a file without a high part.
constexpr std::uint64_t kMaxSeekDistance = 0x7FFFFFFF;

// Text attributes of the coloured console writers.
constexpr WORD kAttributeError = FOREGROUND_RED | FOREGROUND_INTENSITY;     // 0x0C
constexpr WORD kAttributeNotice = FOREGROUND_GREEN | FOREGROUND_INTENSITY;  // 0x0A

HANDLE to_handle(FileHandle file) {
    return reinterpret_cast<HANDLE>(file);
}
FileHandle to_file(HANDLE handle) {
    return reinterpret_cast<FileHandle>(handle);
}

bool is_aligned(std::uint64_t value, std::uint32_t sector) {
    return value % sector == 0;
}
bool is_aligned(const void* address, std::uint32_t sector) {
    return is_aligned(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address)),
                      sector);
}

// The index of the drive letter of "X:\...", or nothing for another path.
std::optional<std::size_t> drive_index(const char* path) {
    if (path == nullptr || path[0] == '\0' || path[1] != ':' || path[2] != '\\') {
        return std::nullopt;
    }
    const char letter = path[0];
    if (letter >= 'A' && letter <= 'Z') {
        return static_cast<std::size_t>(letter - 'A');
    }
    if (letter >= 'a' && letter <= 'z') {
        return static_cast<std::size_t>(letter - 'a');
    }
    return std::nullopt;
}

constexpr std::size_t kDriveLetters = 26;

// The bytes per sector the system reports for the drive whose root is "X:".
std::uint32_t reported_sector_size(std::size_t index) {
    const std::array<char, 4> root{static_cast<char>('A' + index), ':', '\\', '\0'};
    DWORD sectors_per_cluster = 0;
    DWORD bytes_per_sector = 0;
    DWORD free_clusters = 0;
    DWORD clusters = 0;
    if (!GetDiskFreeSpaceA(root.data(), &sectors_per_cluster, &bytes_per_sector, &free_clusters,
                           &clusters)) {
        return kFallbackSectorSize;
    }
    return usable_sector_size(bytes_per_sector);
}

// A zero-filled buffer of `length` bytes whose start is aligned to `sector`.
class AlignedBuffer {
public:
    AlignedBuffer(std::size_t length, std::uint32_t sector) : storage_(length + sector, 0) {
        void* start = storage_.data();
        std::size_t room = storage_.size();
        data_ = static_cast<std::uint8_t*>(std::align(sector, length, start, room));
    }
    std::uint8_t* data() const { return data_; }

private:
    std::vector<std::uint8_t> storage_;
    std::uint8_t* data_ = nullptr;
};

bool move_file_pointer(HANDLE handle, std::uint64_t position) {
    if (position > kMaxSeekDistance) {
        return false;
    }
    return SetFilePointer(handle, static_cast<LONG>(position), nullptr, FILE_BEGIN) !=
           INVALID_SET_FILE_POINTER;
}

// One ReadFile of `length` bytes at the file's current pointer.
bool read_file(HANDLE handle, void* buffer, std::uint64_t length, std::uint32_t& count) {
    count = 0;
    if (length > MAXDWORD) {
        return false;
    }
    DWORD got = 0;
    if (!ReadFile(handle, buffer, static_cast<DWORD>(length), &got, nullptr)) {
        return false;
    }
    count = got;
    return true;
}

// ---- The key at the prompt --------------------------------------------------------------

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

class Win32Platform final : public Platform {
public:
    explicit Win32Platform(std::string lock_name) : lock_name_(std::move(lock_name)) {}
    ~Win32Platform() override {
        if (lock_ != nullptr) {
            CloseHandle(lock_);  // a platform that goes while held (a test's)
        }
    }
    Win32Platform(const Win32Platform&) = delete;
    Win32Platform& operator=(const Win32Platform&) = delete;

    std::uint32_t present_drives() override { return GetLogicalDrives(); }

    bool is_removable(char letter) override {
        const std::array<char, 3> root{letter, ':', '\0'};
        return GetDriveTypeA(root.data()) == DRIVE_REMOVABLE;
    }

    FileHandle open_for_reading(const char* path) override {
        HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
        const std::optional<std::size_t> drive = drive_index(path);
        if (handle == INVALID_HANDLE_VALUE) {
            if (drive.has_value()) {
                // Gone (the device reboots) or never there: what comes next on this letter
                // may be another medium, with sectors of its own.
                sector_sizes_[*drive] = 0;
            }
            return kNoFile;
        }
        reads_[to_file(handle)] = OpenRead{0, sector_size(drive)};
        return to_file(handle);
    }

    bool seek(FileHandle file, std::uint32_t offset) override {
        if (file == kNoFile || !move_file_pointer(to_handle(file), offset)) {
            return false;
        }
        reads_[file].position = offset;
        return true;
    }

    bool read(FileHandle file, void* buffer, std::uint32_t length, std::uint32_t& count) override {
        count = 0;
        if (file == kNoFile || buffer == nullptr) {
            return false;
        }
        HANDLE handle = to_handle(file);
        OpenRead& state = reads_[file];
        std::uint32_t& position = state.position;
        const std::uint32_t sector = state.sector;
        if (is_aligned(buffer, sector) && is_aligned(length, sector) &&
            is_aligned(position, sector)) {
            if (!move_file_pointer(handle, position) || !read_file(handle, buffer, length, count)) {
                return false;
            }
            position += count;
            return true;
        }

        // Read the whole sectors that hold the asked range, then copy the asked part out.
        const SectorWindow window = sector_window(position, length, sector);
        if (window.span > MAXDWORD) {
            return false;
        }
        const AlignedBuffer bounce(static_cast<std::size_t>(window.span), sector);
        std::uint32_t got = 0;
        if (!move_file_pointer(handle, window.start) ||
            !read_file(handle, bounce.data(), window.span, got)) {
            return false;
        }
        const std::uint64_t usable =
            got > window.lead ? std::min<std::uint64_t>(got - window.lead, length) : 0;
        std::memcpy(buffer, bounce.data() + window.lead, static_cast<std::size_t>(usable));
        count = static_cast<std::uint32_t>(usable);
        position += count;
        return true;
    }

    FileHandle create_for_writing(const char* path) override {
        HANDLE handle = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return kNoFile;
        }
        writes_.insert(to_file(handle));
        return to_file(handle);
    }

    bool write(FileHandle file, const void* data, std::uint32_t length,
               std::uint32_t& count) override {
        count = 0;
        if (file == kNoFile) {
            return false;
        }
        DWORD written = 0;
        if (!WriteFile(to_handle(file), data, length, &written, nullptr)) {
            return false;
        }
        count = written;
        return true;
    }

    // A send counts once its bytes are out of the system's cache: FlushFileBuffers, then
    // CloseHandle, must both succeed. The file stays created with ordinary attributes (no
    // FILE_FLAG_WRITE_THROUGH): the flush reports in one place whether data and the file's
    // size reached the drive, and a drive pulled mid-send fails it.
    bool close(FileHandle file) override {
        if (file == kNoFile) {
            return true;
        }
        reads_.erase(file);
        const bool written = writes_.erase(file) != 0;
        const bool flushed = !written || FlushFileBuffers(to_handle(file)) != FALSE;
        const bool closed = CloseHandle(to_handle(file)) != FALSE;
        return flushed && closed;
    }

    void write_console(std::string_view text, TextColour colour) override {
        HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
        if (output == INVALID_HANDLE_VALUE || output == nullptr) {
            return;
        }
        // Only a console has a text attribute; a pipe or a file gets the text unchanged.
        CONSOLE_SCREEN_BUFFER_INFO saved{};
        const bool recolour =
            colour != TextColour::plain && GetConsoleScreenBufferInfo(output, &saved);
        if (recolour) {
            SetConsoleTextAttribute(
                output, colour == TextColour::error ? kAttributeError : kAttributeNotice);
        }
        write_all(output, text);
        if (recolour) {
            SetConsoleTextAttribute(output, saved.wAttributes);
        }
    }

    // The lock is a named mutex, Global\ rather than Local\: a removable drive is the
    // machine's, seen from every session, so a second user (fast user switching, a remote
    // desktop) must be held off as much as a second window of the same user. Creating a mutex
    // in the global namespace needs no privilege. The system owns it: a process that ends
    // however it ends gives it up (a later taker sees WAIT_ABANDONED, and takes it, since the
    // update is safe to run again over whatever the ended one left). Ownership belongs to the
    // thread that waited; the program takes and gives it back on its one thread. The handle is
    // held only while the lock is, so the name exists only while some process uses it. When
    // the name exists but this user may not open it (another user's process created it), that
    // process is using it: busy.
    LockOutcome lock_devices() override {
        if (lock_ != nullptr) {
            return LockOutcome::busy;  // the mutex would take a second ownership: not a lock
        }
        HANDLE mutex =
            CreateMutexExA(nullptr, lock_name_.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
        if (mutex == nullptr) {
            return GetLastError() == ERROR_ACCESS_DENIED ? LockOutcome::busy : LockOutcome::failed;
        }
        switch (WaitForSingleObject(mutex, 0)) {
            case WAIT_OBJECT_0:
            case WAIT_ABANDONED:
                lock_ = mutex;
                return LockOutcome::taken;
            case WAIT_TIMEOUT:
                CloseHandle(mutex);
                return LockOutcome::busy;
            default:
                CloseHandle(mutex);
                return LockOutcome::failed;
        }
    }

    void unlock_devices() override {
        if (lock_ != nullptr) {
            ReleaseMutex(lock_);
            CloseHandle(lock_);
            lock_ = nullptr;
        }
    }

    // Standard input is read with the console's own events or with ReadFile, not the C
    // library, so that no C runtime buffer stands between the prompt and the key. The console
    // goes into key mode before the prompt is written: once the prompt shows, a
    // key is taken as a key press, never echoed into a line that waits for Enter.
    int prompt_for_key(std::string_view prompt) override {
        HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        DWORD mode = 0;
        if (input != INVALID_HANDLE_VALUE && input != nullptr && GetConsoleMode(input, &mode)) {
            const KeyMode keys(input, mode);
            write_console(prompt, TextColour::plain);
            return read_key_press(input);
        }
        write_console(prompt, TextColour::plain);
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

    std::optional<std::string> environment_variable(const char* name) override {
        // The first call learns the length (with the terminating zero), the second fills it.
        const DWORD needed = GetEnvironmentVariableA(name, nullptr, 0);
        if (needed == 0) {
            return std::nullopt;
        }
        std::string value(needed, '\0');
        const DWORD stored = GetEnvironmentVariableA(name, value.data(), needed);
        if (stored == 0 || stored >= needed) {
            return std::nullopt;
        }
        value.resize(stored);
        return value;
    }

    void sleep_ms(std::uint32_t milliseconds) override { Sleep(milliseconds); }

private:
    // WriteFile to a pipe or console normally takes everything at once; a short write is
    // continued rather than lost.
    static void write_all(HANDLE output, std::string_view text) {
        while (!text.empty()) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), MAXDWORD));
            if (!WriteFile(output, text.data(), chunk, &written, nullptr) || written == 0) {
                return;
            }
            text.remove_prefix(written);
        }
    }

    // The sector size to align the reads of a file on drive `drive` to: the drive's own,
    // asked of the system at the first open on it and kept until an open on it fails; for a
    // path without a drive letter, the fallback.
    std::uint32_t sector_size(const std::optional<std::size_t>& drive) {
        if (!drive.has_value()) {
            return kFallbackSectorSize;
        }
        std::uint32_t& known = sector_sizes_[*drive];
        if (known == 0) {
            known = reported_sector_size(*drive);
        }
        return known;
    }

    // Of every file open for reading: its read position and its drive's sector size.
    struct OpenRead {
        std::uint32_t position = 0;
        std::uint32_t sector = kFallbackSectorSize;
    };
    std::map<FileHandle, OpenRead> reads_;
    std::set<FileHandle> writes_;  // every file open for writing, flushed when it is closed
    std::array<std::uint32_t, kDriveLetters> sector_sizes_{};  // by drive letter; 0: not known
    std::string lock_name_;
    HANDLE lock_ = nullptr;  // the device lock's mutex, owned, while held
};

}  // namespace

std::unique_ptr<Platform> make_win32_platform(std::string lock_name) {
    return std::make_unique<Win32Platform>(std::move(lock_name));
}

Platform& native_platform() {
    static Win32Platform instance(kDeviceLockName);
    return instance;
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
