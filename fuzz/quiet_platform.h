// The fuzz targets' stand-in for the host: no drives, no files, a console that keeps its text
// for the target's checks instead of printing it, no standard input, and a virtual clock.
// Targets derive from it and fill in the file services their input describes.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace cartflash::fuzz {

class QuietPlatform : public Platform {
public:
    std::uint32_t present_drives() override { return 0; }
    bool is_removable(char) override { return false; }
    FileHandle open_for_reading(const char*) override { return kNoFile; }
    bool seek(FileHandle, std::uint32_t) override { return false; }
    bool read(FileHandle, void*, std::uint32_t, std::uint32_t& count) override {
        count = 0;
        return false;
    }
    FileHandle create_for_writing(const char*) override { return kNoFile; }
    bool write(FileHandle, const void*, std::uint32_t, std::uint32_t& count) override {
        count = 0;
        return false;
    }
    void close(FileHandle) override {}

    // The contract counts the characters stored, not those the text would have needed.
    int format(char* buffer, std::size_t capacity, const char* pattern,
               std::va_list args) override {
        if (capacity == 0) {
            return 0;
        }
        const int wanted = std::vsnprintf(buffer, capacity, pattern, args);
        if (wanted < 0) {
            buffer[0] = '\0';
            return 0;
        }
        return static_cast<std::size_t>(wanted) < capacity ? wanted
                                                           : static_cast<int>(capacity - 1);
    }
    void write_console(std::string_view text, TextColour) override { console_ += text; }
    int read_char() override { return -1; }
    void sleep_ms(std::uint32_t milliseconds) override { slept_ms_ += milliseconds; }

    const std::string& console() const { return console_; }
    std::uint64_t slept_ms() const { return slept_ms_; }

private:
    std::string console_;
    std::uint64_t slept_ms_ = 0;
};

// Makes `stand_in` the platform for one run and goes back to the native one afterwards, so
// that no platform pointer outlives the stand-in.
class ScopedPlatform {
public:
    explicit ScopedPlatform(Platform& stand_in) { use_platform(stand_in); }
    ~ScopedPlatform() { use_platform(native_platform()); }
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;
};

}  // namespace cartflash::fuzz
