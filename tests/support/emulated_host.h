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

#include "platform/host.h"

namespace cartflash::testing {

class EmulatedHost final : public cartdump::Host {
public:
    // ---- Setup ----------------------------------------------------------------------------
    // Files on the host's disk, by path.
    std::map<std::string, std::vector<std::uint8_t>> files;
    // What else is at a path than a file of `files` (a folder, a device node, a link), by path.
    std::map<std::string, cartdump::PathKind> nodes;
    // Paths where creating a file or renaming onto it fails, with the reason given.
    std::map<std::string, std::string> refused;
    // Bytes written to standard output as an output file.
    std::vector<std::uint8_t> standard_output_bytes;
    // Text written to standard error.
    std::string standard_error_text;
    // Bytes the disk has room for, over all files; nothing: no limit.
    std::optional<std::uint64_t> free_bytes;
    // Asked before every check of Ctrl+C: true means the user has pressed it by now.
    std::function<bool()> interrupt_when;
    bool terminal = false;  // standard output is a terminal
    // The clock (by default always 0): the emulated device's virtual one, for instance.
    std::function<std::uint64_t()> clock;
    // The local time, for names and reports.
    LocalTime time{2026, 3, 7, 9, 5, 2};
    // Whether the process is alone on its console (a double-click on Windows).
    bool own_console = false;
    // Where backup writes without a DIR.
    std::string backup_folder = ".";

    // ---- What happened ---------------------------------------------------------------------
    // One line per call that changes the disk: "create X", "create new X", "rename X Y",
    // "rename new X Y", "rename over X Y", "remove X", "finish X" (and "... failed" or
    // "... taken" where it failed).
    const std::vector<std::string>& calls() const { return calls_; }
    bool caught_interrupt() const { return caught_; }

    // ---- Host ------------------------------------------------------------------------------
    bool exists(const std::string& path) override {
        return files.count(path) != 0 || nodes.count(path) != 0;
    }
    cartdump::PathKind path_kind(const std::string& path) override { return kind_at(path); }
    cartdump::FileResult create_new(const std::string& path, cartdump::OutputHandle& file) override;
    cartdump::OutputHandle standard_output() override;
    cartdump::FileResult write_to(cartdump::OutputHandle file,
                                  std::span<const std::uint8_t> data) override;
    cartdump::FileResult finish(cartdump::OutputHandle file) override;
    cartdump::FileResult rename_new(const std::string& from, const std::string& to) override;
    cartdump::FileResult rename_over(const std::string& from, const std::string& to) override;
    bool random_bytes(std::span<std::uint8_t> bytes) override;
    cartdump::OutputHandle create_output(const std::string& path) override;
    void abandon_output(cartdump::OutputHandle file) override;
    bool rename_output(const std::string& from, const std::string& to, bool replace) override;
    bool remove_file(const std::string& path) override;
    std::optional<std::string> read_file(const std::string& path, std::size_t limit,
                                         std::string& error) override;
    bool output_is_terminal() override { return terminal; }
    void write_standard_error(std::string_view text) override { standard_error_text += text; }
    void catch_interrupt() override { caught_ = true; }
    bool interrupted() override { return caught_ && interrupt_when && interrupt_when(); }
    std::uint64_t now_ms() override { return clock ? clock() : 0; }
    LocalTime local_time() override { return time; }
    bool owns_console() override { return own_console; }
    std::string default_backup_folder() override { return backup_folder; }
    bool create_folder(const std::string& path) override;
    std::string full_path(const std::string& path) override { return "/emulated/" + path; }
    std::string system_name() override { return "Emulated 1.0"; }

private:
    std::uint64_t used_bytes() const;
    cartdump::PathKind kind_at(const std::string& path) const;

    cartdump::FileResult rename(const std::string& from, const std::string& to, bool replace);

    std::map<cartdump::OutputHandle, std::string> open_;  // handle -> path
    cartdump::OutputHandle standard_output_ = cartdump::kNoOutput;
    std::uint8_t next_random_ = 0;
    cartdump::OutputHandle next_handle_ = 1;
    std::vector<std::string> calls_;
    bool caught_ = false;
};

}  // namespace cartflash::testing
