// cartdump's console output: plain lines (dropped with --quiet), red error lines (always),
// the JSON text of --json, and the progress line that a terminal shows while a dump runs.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "common/outside_text.h"
#include "platform/platform.h"

namespace cartflash::cartdump {

// The units of the sizes, rates and shares cartdump shows.
inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMillisecondsPerSecond = 1000;
inline constexpr std::uint64_t kPercent = 100;

class Console {
public:
    // `to_standard_error`: every line goes to standard error, uncoloured, because standard
    // output carries the output file ("-o -").
    explicit Console(bool quiet, bool to_standard_error = false)
        : quiet_(quiet), to_standard_error_(to_standard_error) {}
    // A plain line (a newline is added), unless --quiet.
    void line(std::string_view text) const;
    // "cartdump: " and `text` in red, always.
    void error(std::string_view text) const;
    // Text as it is, always (JSON for scripts).
    void raw(std::string_view text) const;
    bool quiet() const { return quiet_; }
    bool to_standard_error() const { return to_standard_error_; }

private:
    void put(std::string_view text, TextColour colour) const;

    bool quiet_;
    bool to_standard_error_;
};

// "4 MiB", "12.5 KiB", "512 bytes".
std::string size_text(std::uint64_t bytes);

// The progress line: percent, bytes, KiB/s as a rolling mean over the last seconds, and the
// time left at that rate, redrawn in place at most a few times a second. Only on a terminal
// and without --quiet; elsewhere it shows nothing.
class Progress {
public:
    Progress(bool shown, std::uint64_t total);
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // `done` bytes of `total` so far, at `now_ms`.
    void update(std::uint64_t done, std::uint64_t now_ms);
    // Takes the line off the screen, so that the next text starts on a clean line.
    void clear();

private:
    bool shown_;
    std::uint64_t total_;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> samples_;  // (ms, bytes done)
    std::uint64_t last_draw_ms_ = 0;
    bool drawn_ = false;
    std::size_t drawn_width_ = 0;
};

}  // namespace cartflash::cartdump
