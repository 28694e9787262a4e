// The watch over the reader's answers, its thread and the timed platform.
#include "cartdump/stall_watch.h"

#include <algorithm>
#include <chrono>

#include "cartdump/commands.h"

namespace cartflash::cartdump {

// Times one device operation at a time and reports the slow ones. WatchedPlatform brackets each
// call with begin and end on the calling thread, while StallWatchThread calls tick from its own;
// the watch's mutex guards the state they share. Whichever of tick and end first sees the limit
// reached gives the warning, and end adds the outcome only after a warning.
StallWatch::StallWatch(std::function<std::uint64_t()> clock, StallReport report)
    : clock_(std::move(clock)), report_(std::move(report)) {}

void StallWatch::at(std::uint32_t address) {
    const std::lock_guard<std::mutex> lock(mutex_);
    address_ = address;
}

void StallWatch::begin() {
    const std::uint64_t now = clock_();
    const std::lock_guard<std::mutex> lock(mutex_);
    busy_ = true;
    warned_ = false;
    begun_ms_ = now;
    watched_ms_ = 0;
}

void StallWatch::end(bool ok) {
    const std::uint64_t now = clock_();
    const std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
    // The larger of two measures. With no tick in, a clock jump of 12000 ms still counts; and
    // since a tick soon after begin adds a full 500 ms, the ticks can run ahead of the clock, and
    // the outcome must not state less time than the warning did.
    const std::uint64_t took_ms = std::max(now - begun_ms_, watched_ms_);
    if (!warned_ && took_ms >= kStallWarningMs) {
        warn();
    }
    if (warned_) {
        const std::string seconds = std::to_string(took_ms / kMillisecondsPerSecond) + " s";
        report_(ok ? "the reader answered after " + seconds
                   : "the reader's operation failed after " + seconds);
    }
}

void StallWatch::tick(std::uint64_t elapsed_ms) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Time between operations counts towards none of them.
    if (!busy_) {
        return;
    }
    watched_ms_ += elapsed_ms;
    if (!warned_ && watched_ms_ >= kStallWarningMs) {
        warn();
    }
}

// The report runs under the mutex, so it must not call back into the watch.
void StallWatch::warn() {
    warned_ = true;
    report_("the reader has not answered for " +
            std::to_string(kStallWarningMs / kMillisecondsPerSecond) + " s at " +
            hex_address(address_) + "; waiting");
}

StallWatchThread::StallWatchThread(StallWatch& watch)
    : watch_(watch), thread_([this] {
          std::unique_lock<std::mutex> lock(mutex_);
          // False means a full tick passed without a stop; the predicate keeps a spurious wakeup
          // from counting as one. The thread starts in the initializer list, which is safe only
          // because thread_ is declared after the members it uses.
          while (!stop_.wait_for(lock, std::chrono::milliseconds(kStallTickMs),
                                 [this] { return stopping_; })) {
              watch_.tick(kStallTickMs);
          }
      }) {}

StallWatchThread::~StallWatchThread() {
    {
        // Released before the join: the thread needs this mutex to wake and leave its loop.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_one();
    thread_.join();
}

FileHandle WatchedPlatform::open_for_reading(const char* path) {
    watch_.begin();
    const FileHandle file = inner().open_for_reading(path);
    watch_.end(file != kNoFile);
    return file;
}

bool WatchedPlatform::seek(FileHandle file, std::uint32_t offset) {
    watch_.begin();
    const bool done = inner().seek(file, offset);
    watch_.end(done);
    return done;
}

bool WatchedPlatform::read(FileHandle file, void* buffer, std::uint32_t length,
                           std::uint32_t& count) {
    watch_.begin();
    const bool done = inner().read(file, buffer, length, count);
    watch_.end(done);
    return done;
}

FileHandle WatchedPlatform::create_for_writing(const char* path) {
    watch_.begin();
    const FileHandle file = inner().create_for_writing(path);
    watch_.end(file != kNoFile);
    return file;
}

bool WatchedPlatform::write(FileHandle file, const void* data, std::uint32_t length,
                            std::uint32_t& count) {
    watch_.begin();
    const bool done = inner().write(file, data, length, count);
    watch_.end(done);
    return done;
}

bool WatchedPlatform::close(FileHandle file) {
    watch_.begin();
    const bool done = inner().close(file);
    watch_.end(done);
    return done;
}

}  // namespace cartflash::cartdump
