// The Windows platform, put together from its parts (win32_parts.h) by OsPlatform
// (os_platform.h): the system's drives, the device's files read uncached, the host-wide device
// lock as a named mutex; written here, the console, where the exit prompt takes a single key,
// the environment and real waits.
#include <memory>
#include <utility>

#include "platform/os_platform.h"
#include "platform/win32_parts.h"
#include "platform/win32_platform.h"

namespace cartflash {

namespace {

class Win32Platform final : public OsPlatform<Win32Drives, Win32DeviceFiles, MutexLock> {
public:
    explicit Win32Platform(std::string lock_name) : OsPlatform(std::move(lock_name)) {}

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
