// The Windows platform, put together from its parts (win32_parts.h): the system's drives, the
// device's files read uncached, the host-wide device lock as a named mutex, and the console,
// where the exit prompt takes a single key; besides them the environment and real waits.
#include <memory>
#include <utility>

#include "platform/win32_parts.h"
#include "platform/win32_platform.h"

namespace cartflash {

namespace {

class Win32Platform final : public Platform {
public:
    explicit Win32Platform(std::string lock_name) : lock_(std::move(lock_name)) {}

    std::uint32_t present_drives() override { return drives_.present(); }
    bool is_removable(char letter) override { return drives_.is_removable(letter); }
    std::optional<char> drive_letter_of(const std::string& given) override {
        return drives_.letter_of(given);
    }

    FileHandle open_for_reading(const char* path) override { return files_.open_for_reading(path); }
    bool seek(FileHandle file, std::uint32_t offset) override { return files_.seek(file, offset); }
    bool read(FileHandle file, void* buffer, std::uint32_t length, std::uint32_t& count) override {
        return files_.read(file, buffer, length, count);
    }
    FileHandle create_for_writing(const char* path) override {
        return files_.create_for_writing(path);
    }
    bool write(FileHandle file, const void* data, std::uint32_t length,
               std::uint32_t& count) override {
        return files_.write(file, data, length, count);
    }
    bool close(FileHandle file) override { return files_.close(file); }

    LockOutcome lock_devices() override { return lock_.take(); }
    void unlock_devices() override { lock_.give_back(); }

    void write_console(std::string_view text, TextColour colour) override {
        write_console_text(text, colour);
    }
    int prompt_for_key(std::string_view prompt) override { return prompt_for_console_key(prompt); }

    std::optional<std::string> environment_variable(const char* name) override {
        // The first call learns the length (with the terminating zero), the second fills it.
        const DWORD needed = GetEnvironmentVariableA(name, nullptr, 0);
        if (needed == 0) {
            return std::nullopt;
        }
        std::string value(needed, '\0');
        const DWORD stored = GetEnvironmentVariableA(name, value.data(), needed);
        if (stored == 0 || stored >= needed) {
            return std::nullopt;
        }
        value.resize(stored);
        return value;
    }

    void sleep_ms(std::uint32_t milliseconds) override { Sleep(milliseconds); }

private:
    Win32Drives drives_;
    Win32DeviceFiles files_{drives_};
    MutexLock lock_;
};

}  // namespace

std::unique_ptr<Platform> make_win32_platform(std::string lock_name) {
    return std::make_unique<Win32Platform>(std::move(lock_name));
}

Platform& native_platform() {
    static Win32Platform instance(kDeviceLockName);
    return instance;
}

}  // namespace cartflash
