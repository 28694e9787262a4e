// The Linux host: output files with POSIX calls (fsync before the rename, renameat2 with
// RENAME_NOREPLACE so that nothing is overwritten unasked), SIGINT, SIGTERM and SIGHUP noted
// (linux_console.cpp), the monotonic clock and the local time, folders by std::filesystem, and
// uname for the report.
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/host.h"
#include "platform/linux_parts.h"

namespace cartflash::cartdump {

namespace {

// Carries out cartdump's host calls with POSIX functions and std::filesystem, turning errno into a
// FileResult where a caller needs the reason. Output goes through a descriptor that the caller
// holds: it is opened, written in full by write_to, then either synced and closed by finish or
// just closed by abandon_output. A finished file gets its final name by a rename, after which the
// folder is synced too. LinuxHost has no fields, so nothing here remembers which descriptors are
// open.
constexpr int kTmYearBase = 1900;  // struct tm counts years from 1900

constexpr mode_t kOutputMode = 0644;
constexpr mode_t kNewFileMode = 0666;  // less the umask, as any program's new file
constexpr std::uint64_t kMillisecondsPerSecond = 1000;
constexpr std::uint64_t kNanosecondsPerMillisecond = 1000000;

// The folder that holds `path`, for the fsync that makes a rename last.
std::string folder_of(const std::string& path) {
    // A bare name has an empty parent, which open() can't take: "dump.bin" gives ".",
    // "out/dump.bin" gives "out".
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// Called after the rename has already taken effect, so a folder that can't be opened or synced is
// passed over and the rename still counts as done.
void sync_folder(const std::string& path) {
    const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The outcome of a failed call, from errno: `taken` for EEXIST, disk_full for a full volume.
FileResult failure(int error) {
    // An errno without a case of its own stays `failed`; the system's text still tells the user
    // what happened.
    FileStatus status = FileStatus::failed;
    if (error == EEXIST) {
        status = FileStatus::taken;
    } else if (error == ENOSPC || error == EDQUOT) {
        status = FileStatus::disk_full;
    }
    return FileResult{status, std::strerror(error)};
}

// Needs a mode from lstat() to report symbolic links, since stat() would give the type of the
// link's target.
PathKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) {
        return PathKind::regular_file;
    }
    if (S_ISDIR(mode)) {
        return PathKind::directory;
    }
    if (S_ISLNK(mode)) {
        return PathKind::symbolic_link;
    }
    if (S_ISCHR(mode)) {
        return PathKind::character_device;
    }
    if (S_ISBLK(mode)) {
        return PathKind::block_device;
    }
    if (S_ISFIFO(mode)) {
        return PathKind::fifo;
    }
    if (S_ISSOCK(mode)) {
        return PathKind::socket;
    }
    return PathKind::other;
}

// fsync of a file that is no disk file (a pipe, a terminal, /dev/null) has nothing to push.
bool nothing_to_sync(int error) {
    return error == EINVAL || error == EROFS || error == ENOTSUP;
}

// Holds two sets of output calls: those returning FileResult say why they failed, while
// create_output and rename_output only tell success from failure.
class LinuxHost final : public Host {
public:
    PathKind path_kind(const std::string& path) override {
        struct stat info {};
        // lstat() looks at the name itself, so a link is reported as a link even when its target
        // is gone. ENOTDIR counts as missing because part of the path is no folder; an error such
        // as EACCES gives `other`, since something may be there.
        if (::lstat(path.c_str(), &info) != 0) {
            return errno == ENOENT || errno == ENOTDIR ? PathKind::missing : PathKind::other;
        }
        return kind_of(info.st_mode);
    }

    FileResult create_new(const std::string& path, OutputHandle& file) override {
        // Set before the attempt, so that after a failure the caller holds no descriptor.
        file = kNoOutput;
        int fd = -1;
        do {
            // O_EXCL makes the check and the creation one step: an existing name, even a dangling
            // link, fails with EEXIST, which failure() reports as `taken`.
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        kNewFileMode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            return failure(errno);
        }
        file = fd;
        return {};
    }

    OutputHandle standard_output() override {
        // A duplicate, because finish() and abandon_output() close what they are given; descriptor
        // 1 itself stays open for the rest of the program.
        const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        return fd < 0 ? kNoOutput : fd;
    }

    // Write() may take only part of the data, so the loop goes on from `done`: if 1000 of 4096
    // bytes go out, the next call offers the 3096 from offset 1000. After a failure, part of the
    // data may already be written.
    FileResult write_to(OutputHandle file, std::span<const std::uint8_t> data) override {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t written =
                ::write(static_cast<int>(file), data.data() + done, data.size() - done);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written < 0) {
                return failure(errno);
            }
            // No progress on a non-empty request would repeat forever, and errno isn't set in this
            // case, so EIO stands in for it.
            if (written == 0) {
                return failure(EIO);
            }
            done += static_cast<std::size_t>(written);
        }
        return {};
    }

    // The descriptor is closed even when the sync fails, so the caller must not use or close it
    // again.
    FileResult finish(OutputHandle file) override {
        const int fd = static_cast<int>(file);
        FileResult result;
        if (::fsync(fd) != 0 && !nothing_to_sync(errno)) {
            result = failure(errno);
        }
        // The first failure is kept: a close error is reported only if the sync had none.
        if (::close(fd) != 0 && result.ok()) {
            result = failure(errno);
        }
        return result;
    }

    FileResult rename_new(const std::string& from, const std::string& to) override {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            sync_folder(to);
            return {};
        }
        // Only these two errors lead to the fallback; others, such as EEXIST for an existing `to`,
        // are final.
        if (errno != EINVAL && errno != ENOSYS) {
            return failure(errno);
        }
        // A filesystem without RENAME_NOREPLACE: a hard link fails as well when `to` exists,
        // and removing `from` afterwards completes the move.
        if (::link(from.c_str(), to.c_str()) != 0) {
            return failure(errno);
        }
        if (::unlink(from.c_str()) != 0) {
            // Taken before the next unlink(), which could overwrite errno.
            const FileResult result = failure(errno);
            ::unlink(to.c_str());  // both names as before
            return result;
        }
        sync_folder(to);
        return {};
    }

    // rename() replaces a link at `to` by the file; it never follows it.
    FileResult rename_over(const std::string& from, const std::string& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) {
            return failure(errno);
        }
        sync_folder(to);
        return {};
    }

    // Getrandom() may return fewer bytes than asked for, so the loop fills the rest. On false the
    // buffer may be partly filled and must not be used.
    bool random_bytes(std::span<std::uint8_t> bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    bool exists(const std::string& path) override {
        struct stat info {};
        // A dangling link counts as existing, as its name is in use. False also covers a path that
        // can't be examined.
        return ::lstat(path.c_str(), &info) == 0;
    }

    OutputHandle create_output(const std::string& path) override {
        // Unlike create_new, this empties a file that is already there. The umask still applies to
        // the mode: 0644 under umask 077 gives 0600.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kOutputMode);
        return fd < 0 ? kNoOutput : fd;
    }

    // Closes without a sync and leaves the file in place; removing it is a separate remove_file
    // call. kNoOutput is accepted and ignored.
    void abandon_output(OutputHandle file) override {
        if (file != kNoOutput) {
            ::close(static_cast<int>(file));
        }
    }

    bool rename_output(const std::string& from, const std::string& to, bool replace) override {
        // Only success or failure survives here; a caller that must tell `taken` from other
        // failures needs rename_new itself.
        return (replace ? rename_over(from, to) : rename_new(from, to)).ok();
    }

    bool remove_file(const std::string& path) override { return ::unlink(path.c_str()) == 0; }

    std::optional<std::string> read_file(const std::string& path, std::size_t limit,
                                         std::string& error) override {
        std::error_code code;
        // The size is checked before anything is read, so an oversized file is refused without
        // loading it. A file of exactly `limit` bytes is accepted.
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

    // Has no way to report a failure: when standard error takes no more, the rest of the text is
    // dropped.
    void write_standard_error(std::string_view text) override {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t written = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                return;
            }
            done += static_cast<std::size_t>(written);
        }
    }

    // Must come before interrupted() is of use: until then the signals keep their earlier effect
    // and nothing is noted.
    void catch_interrupt() override { note_interrupt_signals(); }

    bool interrupted() override { return interrupt_noted(); }

    // Counts from an arbitrary start and isn't moved by setting the system's clock, so only
    // differences between two readings mean anything. 12 s and 345678901 ns give 12345.
    std::uint64_t now_ms() override {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::uint64_t>(now.tv_sec) * kMillisecondsPerSecond +
               static_cast<std::uint64_t>(now.tv_nsec) / kNanosecondsPerMillisecond;
    }

    LocalTime local_time() override {
        LocalTime time;
        const std::time_t now = std::time(nullptr);
        std::tm parts{};
        // On failure the caller gets LocalTime's default values.
        if (now == static_cast<std::time_t>(-1) || ::localtime_r(&now, &parts) == nullptr) {
            return time;
        }
        time.year = parts.tm_year + kTmYearBase;
        // tm_mon runs from 0 to 11, so January's 0 becomes 1; tm_mday already starts at 1.
        time.month = parts.tm_mon + 1;
        time.day = parts.tm_mday;
        time.hour = parts.tm_hour;
        time.minute = parts.tm_min;
        time.second = parts.tm_sec;
        return time;
    }

    bool owns_console() override { return false; }

    std::string default_backup_folder() override { return "."; }

    bool create_folder(const std::string& path) override {
        std::error_code code;
        std::filesystem::create_directories(path, code);
        // The folder's presence decides, not the creation's outcome: one that already existed is a
        // success, and a plain file of that name is a failure.
        return std::filesystem::is_directory(path, code);
    }

    std::string full_path(const std::string& path) override {
        std::error_code code;
        const std::filesystem::path absolute = std::filesystem::absolute(path, code);
        // The path needn't exist, as "." and ".." are folded as text without looking at links:
        // "out/../a.bin" in /home/u gives "/home/u/a.bin". If the current folder can't be found,
        // the path comes back as given.
        return code ? path : absolute.lexically_normal().string();
    }

    std::string system_name() override {
        struct utsname names {};
        if (::uname(&names) != 0) {
            return "Linux";
        }
        return std::string(names.sysname) + " " + names.release + " " + names.machine;
    }
};

}  // namespace

// Built at the first call and shared by later ones; callers get a reference and don't own it.
Host& native_host() {
    static LinuxHost instance;
    return instance;
}

}  // namespace cartflash::cartdump
