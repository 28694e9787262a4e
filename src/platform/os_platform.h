// What every operating system's Platform does alike: it hands the drive services, the six file
// operations and the device lock to its parts. An OS's platform (<os>_platform.cpp) derives
// from OsPlatform over its own parts (declared in <os>_parts.h) and writes only what differs:
// the console, the environment, the waits and its construction. Internal to src/platform/.
//
// The parts, each as the Platform members it serves describe them (contract and failure):
//   Drives  the drive table: present() for present_drives, is_removable(letter), and
//           letter_of(given) for drive_letter_of; built from the OS platform's arguments.
//   Files   the device's files on those drives, built over the table (Files(Drives&)):
//           open_for_reading, seek, read, create_for_writing, write and close.
//   Lock    the host-wide device lock, built from its name: take() for lock_devices and
//           give_back() for unlock_devices.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace cartflash {

template <class Drives, class Files, class Lock>
requires std::constructible_from<Files, Drives&> && std::constructible_from<Lock, std::string>
class OsPlatform : public Platform {
public:
    std::uint32_t present_drives() final { return drives_.present(); }
    bool is_removable(char letter) final { return drives_.is_removable(letter); }
    std::optional<char> drive_letter_of(const std::string& given) final {
        return drives_.letter_of(given);
    }

    FileHandle open_for_reading(const char* path) final { return files_.open_for_reading(path); }
    bool seek(FileHandle file, std::uint32_t offset) final { return files_.seek(file, offset); }
    bool read(FileHandle file, void* buffer, std::uint32_t length, std::uint32_t& count) final {
        return files_.read(file, buffer, length, count);
    }
    FileHandle create_for_writing(const char* path) final {
        return files_.create_for_writing(path);
    }
    bool write(FileHandle file, const void* data, std::uint32_t length,
               std::uint32_t& count) final {
        return files_.write(file, data, length, count);
    }
    bool close(FileHandle file) final { return files_.close(file); }

    LockOutcome lock_devices() final { return lock_.take(); }
    void unlock_devices() final { lock_.give_back(); }

protected:
    // The device lock under `lock_name`, and the drive table built from `drive_arguments`.
    template <class... DriveArguments>
    explicit OsPlatform(std::string lock_name, DriveArguments&&... drive_arguments)
        : drives_(std::forward<DriveArguments>(drive_arguments)...), lock_(std::move(lock_name)) {}

private:
    Drives drives_;
    Files files_{drives_};
    Lock lock_;
};

}  // namespace cartflash
