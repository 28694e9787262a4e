// The Linux platform, put together from its parts (linux_parts.h) by OsPlatform (os_platform.h):
// mounted block-device volumes as drive letters, the device's files read uncached, the
// host-wide device lock on an abstract socket name; written here, the console on file
// descriptors 0 and 1, where a terminal gives single keys, the environment, real waits and the
// program's arguments.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/linux_parts.h"
#include "platform/os_platform.h"
#include "platform/program_arguments.h"

namespace cartflash {

namespace {

constexpr long kMillisecondsPerSecond = 1000;
constexpr long kNanosecondsPerMillisecond = 1000000;

class LinuxPlatform final : public OsPlatform<LinuxDrives, LinuxDeviceFiles, SocketLock> {
public:
    LinuxPlatform(std::string mountinfo_path, std::string sysfs_root, std::string lock_name)
        : OsPlatform(std::move(lock_name), std::move(mountinfo_path), std::move(sysfs_root)) {}

    void write_console(std::string_view text, TextColour colour) override {
        write_terminal_text(text, colour);
    }
    int prompt_for_key(std::string_view prompt) override { return prompt_for_terminal_key(prompt); }

    std::optional<std::string> environment_variable(const char* name) override {
        const char* value = std::getenv(name);
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    }

    void sleep_ms(std::uint32_t milliseconds) override {
        timespec remaining{};
        remaining.tv_sec = static_cast<time_t>(milliseconds / kMillisecondsPerSecond);
        remaining.tv_nsec =
            static_cast<long>(milliseconds % kMillisecondsPerSecond) * kNanosecondsPerMillisecond;
        while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
        }
    }
};

}  // namespace

std::unique_ptr<Platform> make_linux_platform(std::string mountinfo_path, std::string sysfs_root,
                                              std::string lock_name) {
    return std::make_unique<LinuxPlatform>(std::move(mountinfo_path), std::move(sysfs_root),
                                           std::move(lock_name));
}

// The bytes given: the program's text is UTF-8 where the terminal's is.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + std::max(argc, 0));
}

Platform& native_platform() {
    static LinuxPlatform instance(kProcMountInfo, kSysfsRoot, kDeviceLockName);
    return instance;
}

}  // namespace cartflash
