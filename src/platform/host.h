// The host computer as cartdump sees it beside the device: the output file (created, written,
// flushed, renamed or removed), small input files, whether standard output is a terminal,
// Ctrl+C, the clocks, whether the process owns its console, folders and full paths, and the
// system's name. (--drive is the platform's: Platform::drive_letter_of.)
//
// One file per operating system fills it in (linux_host.cpp, win32_host.cpp; CMake picks the
// file), and the in-process emulated host (tests/support/emulated_host.h) stands in for it in
// tests, faults included. Portable code reaches these services only through `host()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/local_time.h"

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

// What is at a path, the final link not followed.
enum class PathKind {
    missing,
    regular_file,
    directory,
    symbolic_link,     // on Windows any reparse point
    character_device,  // on Windows also the reserved device names (NUL, CON, COM1, ...)
    block_device,
    fifo,
    socket,
    other,  // anything else, and what can't be looked at (no permission on the folder)
};

// How a call on a host file went.
enum class FileStatus {
    done,
    taken,      // the name is taken: create_new, rename_new
    disk_full,  // the volume has no room left: write_to, finish
    failed,     // any other failure
};

// The outcome of a call on a host file: its status and, where it failed, the system's own
// reason in one line ("Permission denied"; on Windows the system's message).
struct FileResult {
    FileStatus status = FileStatus::done;
    std::string reason;  // empty when done
    bool ok() const { return status == FileStatus::done; }
};

class Host {
public:
    virtual ~Host() = default;

    // ---- Output files (host paths, not device paths) ---------------------------------------

    // Whether anything exists at `path`. Failure: false.
    virtual bool exists(const std::string& path) = 0;

    // What is at `path`, without following a final symbolic link.
    // Failure: PathKind::other (it can't be looked at).
    virtual PathKind path_kind(const std::string& path) = 0;

    // Creates a new file at `path` for writing, exclusively: never through a symbolic link,
    // never opening what is there already (a leftover of an earlier run included). On Linux
    // O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC with mode 0666 less the umask, on Windows CREATE_NEW.
    // Sets `file` to the new file's handle.
    // Failure: taken when anything is at `path`; failed otherwise; `file` kNoOutput.
    virtual FileResult create_new(const std::string& path, OutputHandle& file) = 0;

    // Standard output as an output file (for "-o -"): binary, written as it comes; finish()
    // pushes it out as far as it is a file and closes the host's own handle to it, never the
    // process's standard output. Failure: kNoOutput.
    virtual OutputHandle standard_output() = 0;

    // Writes all of `data` at the end of `file`.
    // Failure: disk_full when the volume has no room left, failed otherwise.
    virtual FileResult write_to(OutputHandle file, std::span<const std::uint8_t> data) = 0;

    // Pushes the file's bytes to stable storage and closes it.
    // Failure: disk_full or failed (the bytes may not all be there); the handle is gone either
    // way.
    virtual FileResult finish(OutputHandle file) = 0;

    // Renames `from` to `to` in one step, never replacing anything at `to`, also when it
    // appears meanwhile (Linux: renameat2 with RENAME_NOREPLACE, or link and unlink where the
    // filesystem refuses that; Windows: MoveFileEx without MOVEFILE_REPLACE_EXISTING).
    // Failure: taken when anything is at `to`, failed otherwise; both names as before.
    virtual FileResult rename_new(const std::string& from, const std::string& to) = 0;

    // Renames `from` to `to` in one step, replacing what is at `to`; a symbolic link there is
    // replaced as a link, never written through. Callers check first that `to` is a file or a
    // link: this is no way to replace a device node or a folder.
    // Failure: failed; both names as before.
    virtual FileResult rename_over(const std::string& from, const std::string& to) = 0;

    // Fills `bytes` from the system's unpredictable source (for names of temporary files).
    // Failure: false.
    virtual bool random_bytes(std::span<std::uint8_t> bytes) = 0;

    // Creates the file at `path` anew for writing, truncating one left behind.
    // Failure: kNoOutput.
    virtual OutputHandle create_output(const std::string& path) = 0;

    // Writes all of `data` at the end of `file`: write_to() without the reason.
    WriteOutcome write_output(OutputHandle file, std::span<const std::uint8_t> data) {
        switch (write_to(file, data).status) {
            case FileStatus::done:
                return WriteOutcome::written;
            case FileStatus::disk_full:
                return WriteOutcome::disk_full;
            case FileStatus::taken:
            case FileStatus::failed:
                break;
        }
        return WriteOutcome::failed;
    }

    // finish() without the reason. Failure: false.
    bool finish_output(OutputHandle file) { return finish(file).ok(); }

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

    // Writes `text` to standard error as it is, for the messages of a run whose standard output
    // carries the output file ("-o -"). Failure: nothing to report (best effort).
    virtual void write_standard_error(std::string_view text) = 0;

    // From now on, Ctrl+C (and a polite request to end: SIGTERM, SIGHUP for a closed terminal;
    // on Windows Ctrl+Break and the console's close, logoff and shutdown events) no longer
    // ends the process but is noted for interrupted(), so that the work stops between two
    // device commands and cleans up. Windows ends the process soon after a close, logoff or
    // shutdown event is handled, so that handler waits a few seconds for the cleanup first.
    virtual void catch_interrupt() = 0;

    // Whether Ctrl+C came since catch_interrupt().
    virtual bool interrupted() = 0;

    // Milliseconds on a steady clock (the emulated host's is virtual).
    virtual std::uint64_t now_ms() = 0;

    // The local date and time now, for file names and reports. Failure: the Unix epoch.
    virtual LocalTime local_time() = 0;

    // Whether the process is alone on its console: on Windows, a console window that was made
    // for it (a double-click from Explorer), which closes the moment the process ends. Always
    // false on Linux, where a terminal outlives its programs. Failure: false.
    virtual bool owns_console() = 0;

    // ---- Folders and names -----------------------------------------------------------------

    // Where `backup` writes without a DIR: "." on Linux, Documents\cartdump on Windows.
    // Failure: ".".
    virtual std::string default_backup_folder() = 0;

    // Creates the folder `path` and the folders above it that are missing. True when `path` is
    // a folder afterwards (also when it was one already). Failure: false.
    virtual bool create_folder(const std::string& path) = 0;

    // `path` as a full path, to tell the user where a file went. Failure: `path` as given.
    virtual std::string full_path(const std::string& path) = 0;

    // The operating system's name and version, for the report ("Linux 6.1.0-18-amd64 x86_64").
    // Failure: the system's name alone.
    virtual std::string system_name() = 0;
};

// The host the process runs on: the native one unless use_host() chose another.
Host& host();

// Chooses the host for the rest of the process; `chosen` must outlive its use.
void use_host(Host& chosen);

// The operating system's own host; defined once per OS, in the file CMake picks.
Host& native_host();

}  // namespace cartflash::cartdump
