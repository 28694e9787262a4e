// The operating system as cartflash and cartdump see it. This folder holds every piece of OS
// code, and this header is what it offers the device layer: the drives, the device's files
// (read uncached), the host-wide device lock (taken through DeviceLock, device_lock.h), the
// console with its single-key prompt, the environment and waits. cartdump's services beside
// the device (output files, Ctrl+C, the clock) are the Host of host.h.
//
// Every operating system fills in this one table of operations in files of its own, one per
// concern (<os>_console.cpp, <os>_files.cpp, <os>_drives.cpp, <os>_lock.cpp, put together in
// <os>_platform.cpp; CMake picks them), and the emulated device (emulator/) fills it in for
// tests and demonstrations. Portable code reaches the system only through `platform()`, never
// through an OS header.
//
// Paths handed to the file operations are device paths as the device link forms them:
// a drive letter, a colon, a backslash and a file name ("E:\CMD.CMD").
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cartflash {

// An open file as the platform knows it. Only values returned by the open calls below are
// meaningful; kNoFile stands for "no file".
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// What lock_devices() found.
enum class LockOutcome {
    taken,   // this process now holds the lock
    busy,    // another process holds it
    failed,  // it could not be had at all (the lock's place is missing or refused)
};

// The three renderings of console text.
enum class TextColour {
    plain,   // the console's current colour, left as it is
    error,   // bright red
    notice,  // bright green
};

// The system's message formatter, as Platform::format describes it; defined once per
// OS, beside native_platform().
int format_message(char* buffer, std::size_t capacity, const char* format, std::va_list args);

class Platform {
public:
    virtual ~Platform() = default;

    // ---- Drive and file services -------------------------------------------------------

    // Mask of present drives: bit i is set when the drive with letter 'A' + i exists.
    // Failure: 0 (no drive at all).
    virtual std::uint32_t present_drives() = 0;

    // Whether the drive with upper-case `letter` is a removable drive.
    // Failure: false (unknown letter, drive gone, or the query failed).
    virtual bool is_removable(char letter) = 0;

    // The drive letter (upper case) that `given` names, as a user writes it for --drive: "E",
    // "e", "E:" or "E:\" (plain_drive_letter) on every platform, whether or not that drive is
    // present; on Linux also the mount point of a mounted volume (any path to its folder),
    // with the letter this platform's drive scan gives it.
    // Failure: nullopt (nothing of that name is a drive).
    virtual std::optional<char> drive_letter_of(const std::string& given) = 0;

    // Opens an existing file for reading, shared with other readers and writers, with the
    // system's cache bypassed so that every read reaches the device. The returned handle
    // accepts reads into any buffer and of any length: alignment is the platform's affair.
    // Failure: kNoFile (no such file, drive gone, refused).
    virtual FileHandle open_for_reading(const char* path) = 0;

    // Sets the read position of `file` to `offset` bytes from its start.
    // Failure: false.
    virtual bool seek(FileHandle file, std::uint32_t offset) = 0;

    // Reads up to `length` bytes at the current position into `buffer` and advances the
    // position. Sets `count` to the number of bytes read; a read at or past the end of the
    // file succeeds with fewer bytes, possibly none.
    // Failure: false, `count` 0.
    virtual bool read(FileHandle file, void* buffer, std::uint32_t length,
                      std::uint32_t& count) = 0;

    // Creates a file anew for writing, truncating an old one, unshared, with ordinary
    // attributes.
    // Failure: kNoFile.
    virtual FileHandle create_for_writing(const char* path) = 0;

    // Writes `length` bytes of `data` in a single call. Sets `count` to the bytes written.
    // The bytes have reached the device only once close() has succeeded: a device (and the
    // emulated one) takes a command when its file is closed, not at the write.
    // Failure: false, `count` 0.
    virtual bool write(FileHandle file, const void* data, std::uint32_t length,
                       std::uint32_t& count) = 0;

    // Closes a handle from open_for_reading or create_for_writing; kNoFile is ignored (true).
    // A written file is pushed through to the device before the handle goes, and the result
    // says whether that worked: a send counts only when its write and this close succeeded.
    // The handle is gone afterwards whatever the result.
    // Failure: false when written data could not be flushed to the device or the close itself
    // failed (the drive was pulled, the device refused the command); a file only read gives
    // false only when the system's close fails.
    virtual bool close(FileHandle file) = 0;

    // ---- Host-wide device lock ----------------------------------------------------------

    // Takes the host-wide lock that keeps every other process off the devices while this one
    // talks to one: one update or cartridge session at a time on the whole host. Never waits.
    // The lock is the operating system's: it goes when unlock_devices() is called or when the
    // process ends, however it ends (exit, crash, kill). Nothing is written on a device for it.
    // Programs take it through DeviceLock (platform/device_lock.h), which counts nested
    // takings, so a platform is asked only while it does not hold the lock; asked again while
    // it holds it, it answers busy. Take and give back on one thread.
    // Result: taken; busy when another process (or this platform) holds it; failed when it
    // can't be had.
    virtual LockOutcome lock_devices() = 0;

    // Gives back the lock. Does nothing when this platform does not hold it.
    virtual void unlock_devices() = 0;

    // ---- Console services --------------------------------------------------------------

    // Formats `pattern` with `args` into `buffer` (room for `capacity` characters including
    // the terminating zero) with the system's message formatter, format_message(), which
    // covers %d, %s, %c and %x/%X with a width or a precision. The text is cut to fit. Every
    // platform formats alike, the stand-ins too, so that the conversions tested are the ones
    // the program gets.
    // Result: the number of characters stored, without the terminating zero (never fails).
    int format(char* buffer, std::size_t capacity, const char* pattern, std::va_list args) {
        return format_message(buffer, capacity, pattern, args);
    }

    // Writes `text` to standard output, in `colour` when standard output is a console and
    // unchanged otherwise; the console's colour is as before afterwards. Text reaches the
    // output in the order of the calls. Failure: nothing to report (output is best effort).
    virtual void write_console(std::string_view text, TextColour colour) = 0;

    // Reads one key or character of standard input, for the exit prompt: prompt_for_key()
    // without a prompt.
    // On a console (a terminal on Linux) it waits for one key press, without Enter and without
    // echoing it, and leaves the console's input settings as they were afterwards, also when
    // the process is ended meanwhile (Ctrl+C, a kill). Modifier keys alone, key releases and
    // other console events do not count; a key that sends several bytes gives its first and
    // the rest is dropped; a key without a character (an arrow on Windows) gives 0.
    // Otherwise (a pipe, a file, nothing) it reads the next byte, or meets the end at once.
    // Result: the character (0 to 255); -1 at end of input or on failure.
    int read_char() { return prompt_for_key({}); }

    // Writes `prompt` as write_console(prompt, TextColour::plain) does (nothing when it is
    // empty), then reads one key or character as read_char() describes. On a console the input
    // is in key mode before the prompt is written, so that a key pressed as soon as the prompt
    // shows is neither echoed nor held back for Enter.
    // Result: as read_char().
    virtual int prompt_for_key(std::string_view prompt) = 0;

    // ---- Process environment -----------------------------------------------------------

    // The value of the environment variable `name` (the emulated host has an environment of
    // its own). Only switches of development builds are read this way.
    // Result: nullopt when it is not set or can't be read.
    virtual std::optional<std::string> environment_variable(const char* name) = 0;

    // Waits `milliseconds` (on the emulated device, on its virtual clock).
    virtual void sleep_ms(std::uint32_t milliseconds) = 0;

private:
    friend class DeviceLock;
    std::uint32_t device_lock_holds_ = 0;  // DeviceLocks alive on this platform's lock
};

// The platform the process runs on: the native one unless use_platform() chose another.
Platform& platform();

// Chooses the platform for the rest of the process (the emulated device, a test's stand-in).
// `chosen` must outlive its use; use_platform(native_platform()) goes back.
void use_platform(Platform& chosen);

// Makes `chosen` the platform for as long as it lives, and then the one that was before, so
// that no platform pointer outlives a stand-in however the scope ends.
class ScopedPlatform {
public:
    explicit ScopedPlatform(Platform& chosen) : before_(platform()) { use_platform(chosen); }
    ~ScopedPlatform() { use_platform(before_); }
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

private:
    Platform& before_;
};

// The operating system's own platform; defined once per OS, in the file CMake picks.
Platform& native_platform();

// The letter (upper case) of "E", "e", "E:" and "E:\" (or "E:/"), the forms of a drive every
// platform's drive_letter_of takes. Failure: nullopt for anything else.
std::optional<char> plain_drive_letter(std::string_view given);

}  // namespace cartflash
