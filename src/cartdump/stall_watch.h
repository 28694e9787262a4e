// A reader that stops answering: when one operation on the device's files (open, seek, read,
// write, close) has gone on for kStallWarningMs, one line says so and where on the cartridge
// the work was, and a second line says how it ended once it ends.
//
// StallWatch holds the state and says the lines; WatchedPlatform times every file operation
// of the platform it wraps; StallWatchThread ticks the watch while an operation blocks, so the
// line comes during the wait. The watch also checks at the operation's end on the host's
// clock, so an operation that took that long is always told, also when the thread had no tick
// in (the emulated clock jumps; a thread woken late), which keeps the lines testable on a
// virtual clock without a thread at all.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/pass_through_platform.h"
#include "platform/platform.h"

namespace cartflash::cartdump {

// How long one operation may take before the user is told.
inline constexpr std::uint64_t kStallWarningMs = 10000;
// How often the watcher thread looks at the operation under way.
inline constexpr std::uint64_t kStallTickMs = 500;

// Where a watch's lines go (called from the watcher thread too, with the watch's lock held).
using StallReport = std::function<void(std::string_view line)>;

class StallWatch {
public:
    // `clock`: milliseconds on the host's steady clock, read on the operations' thread only.
    StallWatch(std::function<std::uint64_t()> clock, StallReport report);
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // The cartridge address the next operations work for.
    void at(std::uint32_t address);
    // One operation on the device's files begins.
    void begin();
    // The operation ends (`ok`: it succeeded). Says the warning if it took kStallWarningMs
    // and none was said yet, and then the outcome, if a warning was said.
    void end(bool ok);
    // The watcher thread's look: `elapsed_ms` more of the operation under way were waited
    // through; once they add up to kStallWarningMs, the warning is said (once).
    void tick(std::uint64_t elapsed_ms);

private:
    void warn();  // with the lock held

    std::function<std::uint64_t()> clock_;
    StallReport report_;
    std::mutex mutex_;
    std::uint32_t address_ = 0;
    bool busy_ = false;
    bool warned_ = false;
    std::uint64_t begun_ms_ = 0;
    std::uint64_t watched_ms_ = 0;
};

// Ticks `watch` every kStallTickMs of real time for as long as it lives.
class StallWatchThread {
public:
    explicit StallWatchThread(StallWatch& watch);
    ~StallWatchThread();
    StallWatchThread(const StallWatchThread&) = delete;
    StallWatchThread& operator=(const StallWatchThread&) = delete;

private:
    StallWatch& watch_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread thread_;
};

// The platform `inner` with every operation on the device's files timed by `watch`; every
// other operation passed on as it is.
class WatchedPlatform final : public PassThroughPlatform {
public:
    WatchedPlatform(Platform& inner, StallWatch& watch)
        : PassThroughPlatform(inner), watch_(watch) {}

    FileHandle open_for_reading(const char* path) override;
    bool seek(FileHandle file, std::uint32_t offset) override;
    bool read(FileHandle file, void* buffer, std::uint32_t length, std::uint32_t& count) override;
    FileHandle create_for_writing(const char* path) override;
    bool write(FileHandle file, const void* data, std::uint32_t length,
               std::uint32_t& count) override;
    bool close(FileHandle file) override;

private:
    StallWatch& watch_;
};

}  // namespace cartflash::cartdump
