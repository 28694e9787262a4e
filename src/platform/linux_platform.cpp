// The Linux platform, put together from its parts (linux_parts.h): mounted block-device
// volumes as drive letters, the device's files read uncached, the host-wide device lock on an
// abstract socket name, and the console on file descriptors 0 and 1, where a terminal gives
// single keys; besides them the environment and real waits.
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/linux_parts.h"

namespace cartflash {

namespace {

constexpr long kMillisecondsPerSecond = 1000;
constexpr long kNanosecondsPerMillisecond = 1000000;

class LinuxPlatform final : public Platform {
public:
    LinuxPlatform(std::string mountinfo_path, std::string sysfs_root, std::string lock_name)
        : drives_(std::move(mountinfo_path), std::move(sysfs_root)), lock_(std::move(lock_name)) {}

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

private:
    LinuxDrives drives_;
    LinuxDeviceFiles files_{drives_};
    SocketLock lock_;
};

}  // namespace

std::unique_ptr<Platform> make_linux_platform(std::string mountinfo_path, std::string sysfs_root,
                                              std::string lock_name) {
    return std::make_unique<LinuxPlatform>(std::move(mountinfo_path), std::move(sysfs_root),
                                           std::move(lock_name));
}

Platform& native_platform() {
    static LinuxPlatform instance(kProcMountInfo, kSysfsRoot, kDeviceLockName);
    return instance;
}

}  // namespace cartflash
