// cartdump's console output, through the platform's console writer so that every line keeps
// its order with the library's own messages.
#include "cartdump/console.h"

#include <array>
#include <cstdio>

#include "platform/host.h"
#include "platform/platform.h"

namespace cartflash::cartdump {

namespace {

// Console sends text either to the platform's console or to standard error, and Progress redraws
// one line in place from a short history of (time, bytes) samples. Each update adds a sample,
// drops old ones, and draws only when enough time has passed; clear must come before other text is
// printed, or that text lands on the progress line.
constexpr std::uint64_t kMiB = kKiB * kKiB;
constexpr std::uint64_t kRedrawMs = 200;       // at most five redraws a second
constexpr std::uint64_t kRateWindowMs = 5000;  // the rolling mean's span
constexpr std::uint64_t kSecondsPerMinute = 60;

}  // namespace

void Console::put(std::string_view text, TextColour colour) const {
    if (to_standard_error_) {
        host().write_standard_error(text);
    } else {
        platform().write_console(text, colour);
    }
}

void Console::line(std::string_view text) const {
    if (!quiet_) {
        // Text and newline are joined first so that they go out in one write.
        std::string whole(text);
        whole += '\n';
        put(whole, TextColour::plain);
    }
}

void Console::error(std::string_view text) const {
    put("cartdump: " + std::string(text) + "\n", TextColour::error);
}

void Console::raw(std::string_view text) const {
    put(text, TextColour::plain);
}

// Only an exact number of MiB is shown without a decimal: 4194304 gives "4 MiB", 1572864 gives
// "1.5 MiB" and 2048 gives "2.0 KiB".
std::string size_text(std::uint64_t bytes) {
    std::array<char, 32> text{};
    if (bytes >= kMiB && bytes % kMiB == 0) {
        std::snprintf(text.data(), text.size(), "%llu MiB",
                      static_cast<unsigned long long>(bytes / kMiB));
    } else if (bytes >= kMiB) {
        std::snprintf(text.data(), text.size(), "%.1f MiB", static_cast<double>(bytes) / kMiB);
    } else if (bytes >= kKiB) {
        std::snprintf(text.data(), text.size(), "%.1f KiB", static_cast<double>(bytes) / kKiB);
    } else {
        std::snprintf(text.data(), text.size(), "%llu bytes",
                      static_cast<unsigned long long>(bytes));
    }
    return text.data();
}

Progress::Progress(bool shown, std::uint64_t total) : shown_(shown), total_(total) {}

// The differences are unsigned, so `now_ms` and `done` must not go backwards and `done` must not
// exceed the total.
void Progress::update(std::uint64_t done, std::uint64_t now_ms) {
    if (!shown_) {
        return;
    }
    samples_.emplace_back(now_ms, done);
    // Two samples are kept however old, so a chunk slower than the window still yields a rate.
    while (samples_.size() > 2 && now_ms - samples_.front().first > kRateWindowMs) {
        samples_.pop_front();
    }
    // The first line and the finished one are drawn without waiting.
    if (drawn_ && now_ms - last_draw_ms_ < kRedrawMs && done < total_) {
        return;
    }
    last_draw_ms_ = now_ms;
    const auto& [first_ms, first_done] = samples_.front();
    const std::uint64_t span_ms = now_ms - first_ms;
    // A lone sample spans no time, hence the zero. 1048576 bytes in 2000 ms give 512 KiB/s, and 3
    // MiB left then show as 0:06.
    const double kib_per_s = span_ms == 0
                                 ? 0.0
                                 : static_cast<double>(done - first_done) / kKiB *
                                       kMillisecondsPerSecond / static_cast<double>(span_ms);
    std::string eta = "--:--";
    if (kib_per_s > 0) {
        const auto seconds =
            static_cast<std::uint64_t>(static_cast<double>(total_ - done) / kKiB / kib_per_s);
        std::array<char, 32> text{};
        std::snprintf(text.data(), text.size(), "%llu:%02llu",
                      static_cast<unsigned long long>(seconds / kSecondsPerMinute),
                      static_cast<unsigned long long>(seconds % kSecondsPerMinute));
        eta = text.data();
    }
    std::array<char, 160> line{};
    const auto percent = static_cast<unsigned>(total_ == 0 ? kPercent : done * kPercent / total_);
    std::snprintf(line.data(), line.size(), "\r%3u%%  %s of %s  %.0f KiB/s  ETA %s", percent,
                  size_text(done).c_str(), size_text(total_).c_str(), kib_per_s, eta.c_str());
    std::string text = line.data();
    const std::size_t width = text.size();
    if (width < drawn_width_) {
        text.append(drawn_width_ - width, ' ');  // wipe what a longer line left
    }
    // The width without padding, as blanks need no wiping next time.
    drawn_width_ = width;
    drawn_ = true;
    platform().write_console(text, TextColour::plain);
}

void Progress::clear() {
    // A second call writes nothing, so the destructor may follow an explicit clear.
    if (drawn_) {
        platform().write_console("\r" + std::string(drawn_width_, ' ') + "\r", TextColour::plain);
        drawn_ = false;
    }
}

}  // namespace cartflash::cartdump
