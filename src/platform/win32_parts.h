// The parts that the Windows platform (win32_platform.cpp) and cartdump's Windows host
// (win32_host.cpp) are made of, one concern per file: the console and its control events
// (win32_console.cpp), the device's files with uncached reads (win32_files.cpp), the drives
// (win32_drives.cpp), the device lock (win32_lock.cpp), and UTF-8 to and from the system's
// wide text (win32_text.cpp). Internal to src/platform/.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX  // the C++ library's own min and max, not the system header's macros
#endif
#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"
#include "platform/sector_window.h"

namespace cartflash {

// ---- Console (win32_console.cpp) ------------------------------------------------------------

// Platform::write_console on the standard output handle: colours only on a console.
void write_console_text(std::string_view text, TextColour colour);

// Platform::prompt_for_key on the standard handles: a key press on a console, a byte
// otherwise.
int prompt_for_console_key(std::string_view prompt);

// The UTF-16 characters one WriteConsoleW call is given at the most: older consoles refuse a
// call beyond 64 KiB of their buffer.
inline constexpr std::size_t kLargestConsolePiece = 1u << 14;

// Writes all of the UTF-8 `text` to `output`: to a console as its characters, to a pipe or a
// file as its bytes. Failure: nothing to report (output is best effort).
void write_text(HANDLE output, std::string_view text);

// ---- Drives (win32_drives.cpp) --------------------------------------------------------------

inline constexpr std::size_t kDriveLetters = 26;

// The index of the drive letter of "X:\...", or nothing for another path.
std::optional<std::size_t> drive_index(const char* path);

// The drives as the system has them, and the sector size of each as far as it is known.
class Win32Drives {
public:
    // Platform::present_drives, Platform::is_removable and Platform::drive_letter_of (the plain
    // forms alone).
    std::uint32_t present() { return GetLogicalDrives(); }
    bool is_removable(char letter);
    std::optional<char> letter_of(const std::string& given) { return plain_drive_letter(given); }

    // The sector size to align the reads of a file on drive `drive` to: the drive's own, asked
    // of the system at the first open on it and kept until forget(); for a path without a
    // drive letter, the fallback.
    std::uint32_t sector_size(const std::optional<std::size_t>& drive);

    // An open on drive `drive` failed: what comes next on this letter may be another medium.
    void forget(std::size_t drive) { sector_sizes_[drive] = 0; }

private:
    std::array<std::uint32_t, kDriveLetters> sector_sizes_{};  // by drive letter; 0: not known
};

// ---- Device files (win32_files.cpp) ---------------------------------------------------------

// The file operations of the Platform on the drives of `drives`, as Platform describes them.
class Win32DeviceFiles {
public:
    explicit Win32DeviceFiles(Win32Drives& drives) : drives_(drives) {}

    FileHandle open_for_reading(const char* path);
    bool seek(FileHandle file, std::uint32_t offset);
    bool read(FileHandle file, void* buffer, std::uint32_t length, std::uint32_t& count);
    FileHandle create_for_writing(const char* path);
    bool write(FileHandle file, const void* data, std::uint32_t length, std::uint32_t& count);
    bool close(FileHandle file);

private:
    // Of every file open for reading: its read position and its drive's sector size.
    struct OpenRead {
        std::uint32_t position = 0;
        std::uint32_t sector = kFallbackSectorSize;
    };

    Win32Drives& drives_;
    std::map<FileHandle, OpenRead> reads_;
    std::set<FileHandle> writes_;  // every file open for writing, flushed when it is closed
};

// ---- Text (win32_text.cpp) ------------------------------------------------------------------

// UTF-8, the text of every path and name in the programs, as the system's wide calls take it.
// Failure: nullopt when `text` is no valid UTF-8 (MB_ERR_INVALID_CHARS): no name that the
// system would read otherwise than meant is handed to it.
std::optional<std::wstring> wide_text(std::string_view text);

// The system's wide text (paths, messages, the command line) as UTF-8; a lone surrogate
// becomes U+FFFD.
std::string utf8_text(std::wstring_view text);

// ---- Device lock (win32_lock.cpp) -----------------------------------------------------------

// The host-wide device lock as a named mutex.
class MutexLock {
public:
    explicit MutexLock(std::string name) : name_(std::move(name)) {}
    ~MutexLock();
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Platform::lock_devices and Platform::unlock_devices.
    LockOutcome take();
    void give_back();

private:
    std::string name_;
    HANDLE mutex_ = nullptr;  // owned, while held
};

}  // namespace cartflash
