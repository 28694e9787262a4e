// A platform that hands every operation to another one unchanged: the base of the stand-ins
// that watch, fault or delay a few operations of the platform they wrap and pass on the rest.
#pragma once

#include "platform/platform.h"

namespace cartflash {

class PassThroughPlatform : public Platform {
public:
    // `inner` must outlive it.
    explicit PassThroughPlatform(Platform& inner) : inner_(inner) {}

    std::uint32_t present_drives() override { return inner_.present_drives(); }
    bool is_removable(char letter) override { return inner_.is_removable(letter); }
    std::optional<char> drive_letter_of(const std::string& given) override {
        return inner_.drive_letter_of(given);
    }
    FileHandle open_for_reading(const char* path) override { return inner_.open_for_reading(path); }
    bool seek(FileHandle file, std::uint32_t offset) override { return inner_.seek(file, offset); }
    bool read(FileHandle file, void* buffer, std::uint32_t length, std::uint32_t& count) override {
        return inner_.read(file, buffer, length, count);
    }
    FileHandle create_for_writing(const char* path) override {
        return inner_.create_for_writing(path);
    }
    bool write(FileHandle file, const void* data, std::uint32_t length,
               std::uint32_t& count) override {
        return inner_.write(file, data, length, count);
    }
    bool close(FileHandle file) override { return inner_.close(file); }
    LockOutcome lock_devices() override { return inner_.lock_devices(); }
    void unlock_devices() override { inner_.unlock_devices(); }
    void write_console(std::string_view text, TextColour colour) override {
        inner_.write_console(text, colour);
    }
    int prompt_for_key(std::string_view prompt) override { return inner_.prompt_for_key(prompt); }
    std::optional<std::string> environment_variable(const char* name) override {
        return inner_.environment_variable(name);
    }
    void sleep_ms(std::uint32_t milliseconds) override { inner_.sleep_ms(milliseconds); }

protected:
    Platform& inner() { return inner_; }

private:
    Platform& inner_;
};

}  // namespace cartflash
