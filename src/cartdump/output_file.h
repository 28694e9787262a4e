// A file that appears whole or not at all: written to NAME.part, flushed, then renamed to its
// name (never over an existing file unless asked). Until it is committed, going out of scope
// removes the .part file, so a failure, Ctrl+C or a full disk leaves the name untouched.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cartdump/file_names.h"
#include "cartdump/host.h"

namespace cartflash::cartdump {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates `name`.part anew. Failure: false.
    bool open(const std::string& name);
    WriteOutcome write(std::span<const std::uint8_t> data);
    // Flushes and closes the .part file and renames it to `name` (which may differ from the
    // name it was opened for). Failure: false, with `error` set; the .part file is then gone
    // too, and `name` is as it was.
    bool commit(const std::string& name, bool replace, std::string& error);
    // Closes and removes the .part file (nothing once committed).
    void discard();

    const std::string& part_path() const { return part_path_; }

private:
    OutputHandle handle_ = kNoOutput;
    std::string part_path_;  // empty: nothing to clean up
};

}  // namespace cartflash::cartdump
