// A file that appears whole or not at all, and never at the cost of another: written under a
// temporary name of its own in the target's folder (created exclusively, never through a link,
// never a leftover of an earlier run), flushed, then renamed to its name. A name taken by then
// keeps the dump under the first free "NAME (2).ext"; with `replace` only a regular file or a
// link is replaced, the link as a link. Until it is committed, going out of scope removes the
// temporary file, so a failure, Ctrl+C or a full disk leaves every name as it was. "-" is
// standard output: written as it comes, with no temporary file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cartdump/cartdump.h"
#include "cartdump/file_names.h"
#include "platform/host.h"

namespace cartflash::cartdump {

// The -o value that stands for standard output.
inline constexpr std::string_view kStandardOutputName = "-";

// Why a path can't be an output file: one line, and the exit status it calls for.
struct OutputRefusal {
    std::string line;  // "/dev/null is a character device, not a file"
    int exit_status;   // kExitUsage for what is no file, kExitFailed for a file there
};

// Why `path` can't be an output file, or nothing when it can: a new name, standard output, or
// with `replace` a regular file or a symbolic link. Asked before the reader is.
std::optional<OutputRefusal> output_refusal(const std::string& path, bool replace);

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates a temporary file of its own beside `name` (or takes standard output for "-").
    // Failure: false, error() says why.
    bool open(const std::string& name);
    // Failure: disk_full or failed, error() says why.
    WriteOutcome write(std::span<const std::uint8_t> data);
    // Flushes and closes the temporary file and renames it to `name` (which may differ from
    // the name it was opened for): over a regular file or a link there with `replace`, else
    // never over anything; where `name` is taken, to the first free numbered name, which
    // path() then gives and moved_aside() tells. Failure: false, with `error` set: when the
    // bytes could not be flushed the temporary file is gone; when no rename worked it is kept,
    // and `error` says where.
    bool commit(const std::string& name, bool replace, std::string& error);
    // Closes and removes the temporary file (nothing once committed).
    void discard();

    // The temporary file (empty: none, or standard output).
    const std::string& part_path() const { return part_path_; }
    // Where the committed file is.
    const std::string& path() const { return path_; }
    // path() as the messages show it: escaped, "standard output" for "-".
    std::string shown_path() const;
    // Whether the committed file is under a numbered name because its own was taken.
    bool moved_aside() const { return moved_aside_; }
    // The last failure in one line, the system's reason included.
    const std::string& error() const { return error_; }

private:
    bool rename_to(const std::string& name, bool replace, std::string& error);

    OutputHandle handle_ = kNoOutput;
    bool standard_output_ = false;
    std::string part_path_;  // empty: nothing to clean up
    std::string path_;
    bool moved_aside_ = false;
    std::string error_;
};

}  // namespace cartflash::cartdump
