// A test double for the platform interface, a host with nothing in it: no drives, no files, no
// standard input, a console that keeps its text instead of printing it, and a virtual clock. For
// programs and tests that exercise code which prints (the trace disassembler, the fuzz targets)
// without any device; stand-ins that serve files derive from it and fill in the file services.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace cartflash::testing {

class NullPlatform : public Platform {
public:
    std::uint32_t present_drives() override { return 0; }
    bool is_removable(char) override { return false; }
    std::optional<char> drive_letter_of(const std::string& given) override {
        return plain_drive_letter(given);
    }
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
    bool close(FileHandle) override { return true; }

    LockOutcome lock_devices() override { return LockOutcome::taken; }
    void unlock_devices() override {}
    void write_console(std::string_view text, TextColour) override { console_ += text; }
    int prompt_for_key(std::string_view prompt) override {
        console_ += prompt;
        return -1;
    }
    std::optional<std::string> environment_variable(const char*) override { return std::nullopt; }
    void sleep_ms(std::uint32_t) override {}

    // All console text so far, colours dropped.
    const std::string& console() const { return console_; }

private:
    std::string console_;
};

}  // namespace cartflash::testing
