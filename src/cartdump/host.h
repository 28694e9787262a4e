// The host computer as cartdump sees it beside the device: the output file (created, written,
// flushed, renamed or removed), small input files, whether standard output is a terminal,
// Ctrl+C, a clock, and the --drive argument turned into a drive letter.
//
// One file per operating system fills it in (host_linux.cpp, host_win32.cpp; CMake picks the
// file), and the in-process emulated host (tests/support/emulated_host.h) stands in for it in
// tests, faults included. Portable code reaches these services only through `host()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace cartflash::cartdump {

// An output file as the host knows it; kNoOutput stands for "none".
using OutputHandle = std::intptr_t;
inline constexpr OutputHandle kNoOutput = -1;

// How a write to an output file went.
enum class WriteOutcome {
    written,    // every byte
    disk_full,  // the volume has no room left
    failed,     // any other failure
};

class Host {
public:
    virtual ~Host() = default;

    // ---- Output files (host paths, not device paths) ---------------------------------------

    // Whether anything exists at `path`. Failure: false.
    virtual bool exists(const std::string& path) = 0;

    // Creates the file at `path` anew for writing, truncating one left behind.
    // Failure: kNoOutput.
    virtual OutputHandle create_output(const std::string& path) = 0;

    // Writes all of `data` at the end of `file`.
    virtual WriteOutcome write_output(OutputHandle file, std::span<const std::uint8_t> data) = 0;

    // Pushes the file's bytes to stable storage and closes it.
    // Failure: false (the bytes may not all be there); the handle is gone either way.
    virtual bool finish_output(OutputHandle file) = 0;

    // Closes `file` without caring whether its bytes are kept; kNoOutput is ignored.
    virtual void abandon_output(OutputHandle file) = 0;

    // Renames `from` to `to` in one step. Without `replace`, fails when `to` exists, so an
    // existing file is never overwritten, also when it appears meanwhile.
    // Failure: false, and both files are as before.
    virtual bool rename_output(const std::string& from, const std::string& to, bool replace) = 0;

    // Removes the file at `path`. Failure: false (nothing there, refused).
    virtual bool remove_file(const std::string& path) = 0;

    // ---- Input files -----------------------------------------------------------------------

    // The whole file at `path`, when it holds at most `limit` bytes.
    // Failure: nullopt, with `error` set to one line (no such file, too large, unreadable).
    virtual std::optional<std::string> read_file(const std::string& path, std::size_t limit,
                                                 std::string& error) = 0;

    // ---- Console, interruption and time ----------------------------------------------------

    // Whether standard output is a terminal (a console window on Windows), where a progress
    // line may be redrawn in place. Failure: false.
    virtual bool output_is_terminal() = 0;

    // From now on, Ctrl+C (and a polite request to end: SIGTERM, a console close) no longer
    // ends the process but is noted for interrupted(), so that the work stops between two
    // device commands and cleans up.
    virtual void catch_interrupt() = 0;

    // Whether Ctrl+C came since catch_interrupt().
    virtual bool interrupted() = 0;

    // Milliseconds on a steady clock (the emulated host's is virtual).
    virtual std::uint64_t now_ms() = 0;

    // ---- The device's drive ----------------------------------------------------------------

    // The drive letter that `given` names: "E", "e", "E:" or "E:\" on every host; on Linux
    // also the mount point of the device's volume, as the drive scan letters it.
    // Failure: nullopt (nothing of that name is a drive).
    virtual std::optional<char> drive_letter(const std::string& given) = 0;
};

// The host the process runs on: the native one unless use_host() chose another.
Host& host();

// Chooses the host for the rest of the process; `chosen` must outlive its use.
void use_host(Host& chosen);

// The operating system's own host; defined once per OS, in the file CMake picks.
Host& native_host();

// The letter of "E", "e", "E:" or "E:\" (upper case); nullopt for anything else. For the
// host files, which accept these forms on every OS.
std::optional<char> plain_drive_letter(const std::string& given);

}  // namespace cartflash::cartdump
