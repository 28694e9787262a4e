// A test double for cartdump's host services (src/cartdump/host.h), in-process: output files in
// memory, a disk that can fill up, Ctrl+C on cue, a terminal or a pipe on standard output, and
// a virtual clock. It stands in for the host beside the emulated device
// (emulator/emulated_platform.h), which stands in for the platform. It lives with the tests,
// not the emulator, because it is built on cartdump's own interface.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cartdump/host.h"

namespace cartflash::testing {

class EmulatedHost final : public cartdump::Host {
public:
    // ---- Setup ----------------------------------------------------------------------------
    // Files on the host's disk, by path.
    std::map<std::string, std::vector<std::uint8_t>> files;
    // Bytes the disk has room for, over all files; nothing: no limit.
    std::optional<std::uint64_t> free_bytes;
    // Asked before every check of Ctrl+C: true means the user has pressed it by now.
    std::function<bool()> interrupt_when;
    bool terminal = false;  // standard output is a terminal
    // The clock (by default always 0): the emulated device's virtual one, for instance.
    std::function<std::uint64_t()> clock;

    // ---- What happened ---------------------------------------------------------------------
    // One line per call that changes the disk: "create X", "rename X Y", "remove X",
    // "finish X" (and "... failed" where it failed).
    const std::vector<std::string>& calls() const { return calls_; }
    bool caught_interrupt() const { return caught_; }

    // ---- Host ------------------------------------------------------------------------------
    bool exists(const std::string& path) override { return files.count(path) != 0; }
    cartdump::OutputHandle create_output(const std::string& path) override;
    cartdump::WriteOutcome write_output(cartdump::OutputHandle file,
                                        std::span<const std::uint8_t> data) override;
    bool finish_output(cartdump::OutputHandle file) override;
    void abandon_output(cartdump::OutputHandle file) override;
    bool rename_output(const std::string& from, const std::string& to, bool replace) override;
    bool remove_file(const std::string& path) override;
    std::optional<std::string> read_file(const std::string& path, std::size_t limit,
                                         std::string& error) override;
    bool output_is_terminal() override { return terminal; }
    void catch_interrupt() override { caught_ = true; }
    bool interrupted() override { return caught_ && interrupt_when && interrupt_when(); }
    std::uint64_t now_ms() override { return clock ? clock() : 0; }
    std::optional<char> drive_letter(const std::string& given) override {
        return cartdump::plain_drive_letter(given);
    }

private:
    std::uint64_t used_bytes() const;

    std::map<cartdump::OutputHandle, std::string> open_;  // handle -> path
    cartdump::OutputHandle next_handle_ = 1;
    std::vector<std::string> calls_;
    bool caught_ = false;
};

}  // namespace cartflash::testing
