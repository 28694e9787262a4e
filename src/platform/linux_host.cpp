// The Linux host: output files with POSIX calls (fsync before the rename, renameat2 with
// RENAME_NOREPLACE so that nothing is overwritten unasked), SIGINT, SIGTERM and SIGHUP noted
// (linux_console.cpp), the monotonic clock, and mount points lettered as the drive scan
// letters them.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/host.h"
#include "platform/linux_parts.h"

namespace cartflash::cartdump {

namespace {

constexpr mode_t kOutputMode = 0644;
constexpr std::uint64_t kMillisecondsPerSecond = 1000;
constexpr std::uint64_t kNanosecondsPerMillisecond = 1000000;

// The folder that holds `path`, for the fsync that makes a rename last.
std::string folder_of(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

void sync_folder(const std::string& path) {
    const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

class LinuxHost final : public Host {
public:
    bool exists(const std::string& path) override {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0;
    }

    OutputHandle create_output(const std::string& path) override {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kOutputMode);
        return fd < 0 ? kNoOutput : fd;
    }

    WriteOutcome write_output(OutputHandle file, std::span<const std::uint8_t> data) override {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t written =
                ::write(static_cast<int>(file), data.data() + done, data.size() - done);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                return written < 0 && (errno == ENOSPC || errno == EDQUOT) ? WriteOutcome::disk_full
                                                                           : WriteOutcome::failed;
            }
            done += static_cast<std::size_t>(written);
        }
        return WriteOutcome::written;
    }

    bool finish_output(OutputHandle file) override {
        const bool synced = ::fsync(static_cast<int>(file)) == 0;
        const bool closed = ::close(static_cast<int>(file)) == 0;
        return synced && closed;
    }

    void abandon_output(OutputHandle file) override {
        if (file != kNoOutput) {
            ::close(static_cast<int>(file));
        }
    }

    bool rename_output(const std::string& from, const std::string& to, bool replace) override {
        bool renamed = false;
        if (replace) {
            renamed = ::rename(from.c_str(), to.c_str()) == 0;
        } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
                   0) {
            renamed = true;
        } else if (errno == EINVAL || errno == ENOSYS) {
            // A filesystem without RENAME_NOREPLACE: a hard link fails as well when `to`
            // exists, and removing `from` afterwards completes the move.
            renamed = ::link(from.c_str(), to.c_str()) == 0 && ::unlink(from.c_str()) == 0;
        }
        if (renamed) {
            sync_folder(to);
        }
        return renamed;
    }

    bool remove_file(const std::string& path) override { return ::unlink(path.c_str()) == 0; }

    std::optional<std::string> read_file(const std::string& path, std::size_t limit,
                                         std::string& error) override {
        std::error_code code;
        const auto size = std::filesystem::file_size(path, code);
        if (code) {
            error = path + ": " + code.message();
            return std::nullopt;
        }
        if (size > limit) {
            error = path + " is larger than " + std::to_string(limit) + " bytes";
            return std::nullopt;
        }
        std::ifstream file(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!file.good() && !file.eof()) {
            error = path + ": can't be read";
            return std::nullopt;
        }
        return text;
    }

    bool output_is_terminal() override { return ::isatty(STDOUT_FILENO) == 1; }

    void catch_interrupt() override { note_interrupt_signals(); }

    bool interrupted() override { return interrupt_noted(); }

    std::uint64_t now_ms() override {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::uint64_t>(now.tv_sec) * kMillisecondsPerSecond +
               static_cast<std::uint64_t>(now.tv_nsec) / kNanosecondsPerMillisecond;
    }

    std::optional<char> drive_letter(const std::string& given) override {
        if (const std::optional<char> letter = plain_drive_letter(given)) {
            return letter;
        }
        // A mount point: the letter a fresh drive scan gives it, from the same mount table.
        const std::optional<std::string> table = read_text_file(kProcMountInfo);
        if (!table) {
            return std::nullopt;
        }
        DriveTable drives{};
        assign_letters(drives, drive_mounts(*table, kSysfsRoot));
        std::error_code code;
        for (int index = 0; index < kDriveLetterCount; ++index) {
            const DriveSlot& slot = drives[static_cast<std::size_t>(index)];
            if (slot.present && std::filesystem::equivalent(slot.mount_point, given, code)) {
                return static_cast<char>('A' + index);
            }
        }
        return std::nullopt;
    }
};

}  // namespace

Host& native_host() {
    static LinuxHost instance;
    return instance;
}

}  // namespace cartflash::cartdump
