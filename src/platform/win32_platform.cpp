// The Windows platform, put together from its parts (win32_parts.h) by OsPlatform
// (os_platform.h): the system's drives, the device's files read uncached, the host-wide device
// lock as a named mutex; written here, the console, where the exit prompt takes a single key,
// the environment, real waits and the program's arguments from the wide command line.
#include <algorithm>
#include <memory>
#include <utility>

#include "platform/os_platform.h"
#include "platform/program_arguments.h"
#include "platform/win32_parts.h"
#include "platform/win32_platform.h"

#include <shellapi.h>  // after windows.h, which it needs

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

// The command line as the system has it, split by CommandLineToArgvW as the C runtime splits
// its own.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* wide = argc > 0 ? CommandLineToArgvW(GetCommandLineW(), &count) : nullptr;
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + std::max(argc, 0));
    }
    for (int index = 0; index < count; ++index) {
        arguments.push_back(utf8_text(wide[index]));
    }
    LocalFree(wide);
    return arguments;
}

Platform& native_platform() {
    static Win32Platform instance(kDeviceLockName);
    return instance;
}

}  // namespace cartflash
