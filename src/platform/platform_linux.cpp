// The Linux platform: mounted block-device volumes as drive letters (the mount table read again
// only when the kernel says it changed), uncached reads in whole units of the drive's own
// direct-I/O alignment through an aligned bounce buffer, sends that count once synced and
// closed, a host-wide device lock on an abstract socket name, and the console on file
// descriptors 0 and 1, where a terminal gives single keys.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/descriptor.h"
#include "platform/linux_drives.h"
#include "platform/platform.h"
#include "platform/sector_window.h"

namespace cartflash {

namespace {

constexpr mode_t kCreateMode = 0644;

constexpr int kStandardInput = STDIN_FILENO;
constexpr int kStandardOutput = STDOUT_FILENO;

constexpr std::string_view kErrorColour = "\033[91m";   // bright red
constexpr std::string_view kNoticeColour = "\033[92m";  // bright green
constexpr std::string_view kResetColour = "\033[0m";

constexpr long kMillisecondsPerSecond = 1000;
constexpr long kNanosecondsPerMillisecond = 1000000;

// The signals that end a process waiting for a key: Ctrl+C and Ctrl+\ at the keyboard, a kill
// from outside, and the terminal going away.
constexpr std::array<int, 4> kEndingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The terminal's settings from before a key read, for as long as the read has changed them.
// A signal handler reaches nothing but process-wide data, so this one record of the console
// exists for restore_terminal_and_end(); `held` says whether there is anything to put back.
struct HeldTerminal {
    termios saved{};
    volatile std::sig_atomic_t held = 0;
};
HeldTerminal TerminalInKeyMode;

// Puts the terminal back and ends the process by the same signal, as if the handler had never
// been there. Only async-signal-safe calls: tcsetattr and raise. The handler was installed with
// SA_RESETHAND (the default action is back on entry) and SA_NODEFER (the signal is not blocked
// here), so the raise ends the process at once.
void restore_terminal_and_end(int signal_number) {
    const int saved_errno = errno;
    if (TerminalInKeyMode.held != 0) {
        ::tcsetattr(kStandardInput, TCSANOW, &TerminalInKeyMode.saved);
    }
    ::raise(signal_number);
    errno = saved_errno;
}

// Holds the terminal on standard input in key mode for as long as it lives: no line editing, no
// echo, and a read returns with the first byte that comes. The settings from before come back
// when it goes, and also should one of kEndingSignals end the process meanwhile. A signal that
// was ignored stays ignored; the others' old handling returns when it goes.
class KeyMode {
public:
    explicit KeyMode(const termios& saved) {
        TerminalInKeyMode.saved = saved;
        TerminalInKeyMode.held = 1;
        // The handlers go in before the terminal changes, so that there is no moment at which
        // the terminal is changed and a signal would leave it so.
        struct sigaction restore {};
        restore.sa_handler = restore_terminal_and_end;
        sigemptyset(&restore.sa_mask);
        restore.sa_flags = SA_RESETHAND | SA_NODEFER;
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            replaced_[i] = ::sigaction(kEndingSignals[i], nullptr, &previous_[i]) == 0 &&
                           previous_[i].sa_handler != SIG_IGN &&
                           ::sigaction(kEndingSignals[i], &restore, nullptr) == 0;
        }
        termios keys = saved;
        keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // ISIG stays: Ctrl+C still works
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        set_terminal(keys);
    }
    ~KeyMode() {
        set_terminal(TerminalInKeyMode.saved);
        TerminalInKeyMode.held = 0;
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            if (replaced_[i]) {
                ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
            }
        }
    }
    KeyMode(const KeyMode&) = delete;
    KeyMode& operator=(const KeyMode&) = delete;

private:
    static void set_terminal(const termios& settings) {
        while (::tcsetattr(kStandardInput, TCSANOW, &settings) != 0 && errno == EINTR) {
        }
    }

    std::array<struct sigaction, kEndingSignals.size()> previous_{};
    std::array<bool, kEndingSignals.size()> replaced_{};
};

// One byte of standard input; -1 at its end or on failure.
int read_byte() {
    unsigned char character = 0;
    for (;;) {
        const ssize_t got = ::read(kStandardInput, &character, 1);
        if (got == 1) {
            return character;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return -1;
    }
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // console output is best effort
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string_view colour_sequence(TextColour colour) {
    switch (colour) {
        case TextColour::error:
            return kErrorColour;
        case TextColour::notice:
            return kNoticeColour;
        case TextColour::plain:
            break;
    }
    return {};
}

// The result of one attempt at an uncached read.
enum class DirectRead { done, failed, refused };

// The unit in which O_DIRECT wants buffer, offset and length of reads of the open file `fd`, on
// the drive `slot`. The kernel says it for the file itself where the filesystem knows
// (statx's direct-I/O alignment, Linux 6.1 on); otherwise a filesystem on a block device takes
// the device's logical block, and a volume without one (the emulated device's, FUSE, which
// states no direct-I/O alignment) its own block size. Reads of a reply then move the
// drive's sectors that hold it and no more.
std::uint32_t direct_read_unit(int fd, const DriveSlot& slot, const std::string& sysfs_root) {
#ifdef STATX_DIOALIGN
    struct statx about {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &about) == 0 &&
        (about.stx_mask & STATX_DIOALIGN) != 0 && about.stx_dio_offset_align != 0) {
        return usable_sector_size(std::max(about.stx_dio_mem_align, about.stx_dio_offset_align));
    }
#endif
    if (slot.major != 0) {
        const std::optional<std::uint32_t> block =
            logical_block_size(sysfs_root, slot.major, slot.minor);
        return usable_sector_size(block.value_or(0));
    }
    struct statvfs volume {};
    if (::fstatvfs(fd, &volume) != 0) {
        return kFallbackSectorSize;
    }
    return usable_sector_size(volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize);
}

class LinuxPlatform final : public Platform {
public:
    LinuxPlatform(std::string mountinfo_path, std::string sysfs_root, std::string lock_name)
        : mountinfo_path_(std::move(mountinfo_path)),
          sysfs_root_(std::move(sysfs_root)),
          lock_name_(std::move(lock_name)) {}

    std::uint32_t present_drives() override {
        refresh_drives();
        return present_mask(drives_);
    }

    bool is_removable(char letter) override {
        if (letter < 'A' || letter > 'Z') {
            return false;
        }
        refresh_drives();
        const DriveSlot& slot = drives_[letter - 'A'];
        return slot.present && slot.removable;
    }

    FileHandle open_for_reading(const char* path) override {
        std::string relative;
        int index = 0;
        const Descriptor root(open_drive_root(path, relative, index));
        if (!root.ok()) {
            return kNoFile;
        }
        bool direct = true;
        int fd = open_at(root.get(), relative, O_RDONLY | O_CLOEXEC | O_DIRECT);
        if (fd < 0 && errno == EINVAL) {
            direct = false;  // the filesystem has no uncached reads (tmpfs, some FUSE mounts)
            fd = open_at(root.get(), relative, O_RDONLY | O_CLOEXEC);
        }
        if (fd < 0) {
            return kNoFile;
        }
        files_[fd] = OpenFile{direct, false, 0, direct ? sector_size(index, fd) : 0};
        return fd;
    }

    // The lock is a name in the kernel's abstract Unix socket namespace, bound by a socket of
    // this process: while the socket is open no other socket can bind the name (EADDRINUSE),
    // and the kernel drops the name with the socket's last descriptor, however the process
    // ends (exit, crash, kill). There is no file: nothing to create, nothing left behind after
    // a crash, no folder whose permissions differ between systems, and nothing a symlink could
    // redirect. Every user of the host shares the name, so one user's update holds off
    // another's, as it must; another user can bind the name too and so hold updates off (as
    // anyone able to lock a shared file could), but can do nothing else through it: the socket
    // never listens, so nobody can connect to it, and nothing is ever read from it. The name
    // is the network namespace's: processes of one host see one name unless they run in
    // network namespaces of their own (containers, and the end-to-end tests, which is how
    // those keep out of each other's way).
    LockOutcome lock_devices() override {
        if (lock_.has_value()) {
            return LockOutcome::busy;
        }
        Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket.ok()) {
            return LockOutcome::failed;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path[0] stays 0: the abstract namespace; the name follows without a terminator.
        constexpr std::size_t kNameRoom = sizeof(address.sun_path) - 1;
        const std::size_t length = std::min(lock_name_.size(), kNameRoom);
        std::memcpy(address.sun_path + 1, lock_name_.data(), length);
        const auto address_length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), address_length) !=
            0) {
            return errno == EADDRINUSE ? LockOutcome::busy : LockOutcome::failed;
        }
        lock_.emplace(std::move(socket));
        return LockOutcome::taken;
    }

    void unlock_devices() override {
        lock_.reset();  // closing the socket gives the name back
    }

    bool seek(FileHandle file, std::uint32_t offset) override {
        const auto entry = files_.find(static_cast<int>(file));
        if (entry == files_.end()) {
            return false;
        }
        entry->second.position = offset;
        return true;
    }

    bool read(FileHandle file, void* buffer, std::uint32_t length, std::uint32_t& count) override {
        count = 0;
        const int fd = static_cast<int>(file);
        const auto entry = files_.find(fd);
        if (entry == files_.end() || buffer == nullptr) {
            return false;
        }
        OpenFile& state = entry->second;
        if (length == 0) {
            return true;
        }
        if (state.direct) {
            const DirectRead outcome = read_direct(fd, state, buffer, length, count);
            if (outcome != DirectRead::refused) {
                return outcome == DirectRead::done;
            }
            // The open took O_DIRECT but the reads refuse it: go on without it for this file.
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) < 0) {
                return false;
            }
            state.direct = false;
        }
        return read_cached(fd, state, buffer, length, count);
    }

    FileHandle create_for_writing(const char* path) override {
        std::string relative;
        int index = 0;
        const Descriptor root(open_drive_root(path, relative, index));
        if (!root.ok()) {
            return kNoFile;
        }
        const int fd =
            open_at(root.get(), relative, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kCreateMode);
        if (fd < 0) {
            return kNoFile;
        }
        files_[fd] = OpenFile{false, true, 0, 0};
        return fd;
    }

    bool write(FileHandle file, const void* data, std::uint32_t length,
               std::uint32_t& count) override {
        count = 0;
        const int fd = static_cast<int>(file);
        if (files_.find(fd) == files_.end()) {
            return false;
        }
        ssize_t written = 0;
        do {
            written = ::write(fd, data, length);
        } while (written < 0 && errno == EINTR);
        if (written < 0) {
            return false;
        }
        count = static_cast<std::uint32_t>(written);
        return true;
    }

    bool close(FileHandle file) override {
        const int fd = static_cast<int>(file);
        const auto entry = files_.find(fd);
        if (entry == files_.end()) {
            return file == kNoFile;  // kNoFile is nothing to close; a stranger's is refused
        }
        // Linux keeps written data in its cache; the device must have it before the reply read
        // that follows the send. A drive pulled mid-send says so here (EIO), and a FUSE volume
        // (the emulated device) runs the command at the close's flush and says there whether
        // it took it. An interrupted close has closed the file all the same but leaves unknown
        // whether the data went out, so it counts as failed; it is not retried.
        bool flushed = true;
        if (entry->second.written) {
            int synced = 0;
            do {
                synced = ::fsync(fd);
            } while (synced != 0 && errno == EINTR);
            flushed = synced == 0;
        }
        const bool closed = ::close(fd) == 0;
        files_.erase(entry);
        return flushed && closed;
    }

    void write_console(std::string_view text, TextColour colour) override {
        if (text.empty()) {
            return;
        }
        const std::string_view sequence = colour_sequence(colour);
        if (sequence.empty() || ::isatty(kStandardOutput) == 0) {
            write_all(kStandardOutput, text);
            return;
        }
        // One write, so that the colour never outlives its text.
        std::string coloured;
        coloured.reserve(sequence.size() + text.size() + kResetColour.size());
        coloured.append(sequence).append(text).append(kResetColour);
        write_all(kStandardOutput, coloured);
    }

    // The terminal goes into key mode before the prompt is written: once the prompt shows, a
    // key is read at once and never echoed by the terminal.
    int prompt_for_key(std::string_view prompt) override {
        termios saved{};
        if (::isatty(kStandardInput) == 0 || ::tcgetattr(kStandardInput, &saved) != 0) {
            write_console(prompt, TextColour::plain);
            return read_byte();  // a pipe, a file or nothing: the next byte or the end at once
        }
        const KeyMode keys(saved);
        write_console(prompt, TextColour::plain);
        const int key = read_byte();
        if (key >= 0) {
            // An arrow or function key sends several bytes at once; the rest of it must not
            // reach whatever reads the terminal next (the shell).
            ::tcflush(kStandardInput, TCIFLUSH);
        }
        return key;
    }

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
    struct OpenFile {
        bool direct = false;   // opened with O_DIRECT: reads go through the bounce buffer
        bool written = false;  // opened for writing: synced before it is closed
        off_t position = 0;
        std::uint32_t unit = 0;  // of O_DIRECT reads: the drive's direct_read_unit()
    };

    // A drive's direct_read_unit(), found at the first uncached open on it and kept while the
    // same filesystem stays mounted there.
    struct KnownUnit {
        std::uint32_t major = 0;
        std::uint32_t minor = 0;
        std::uint32_t unit = 0;  // 0: not known yet
    };

    // Brings the drive table up to date with the mount table; every file open asks first. The
    // system's mount table says when it changes (a poll on it wakes with POLLPRI), so while
    // nothing was mounted or unmounted the table read last still holds. Another table file
    // (a fixture) gives no such word and is read again every time.
    void refresh_drives() {
        if (mount_table_unchanged()) {
            return;
        }
        const std::optional<std::string> mountinfo = read_text_file(mountinfo_path_);
        assign_letters(drives_, mountinfo.has_value() ? drive_mounts(*mountinfo, sysfs_root_)
                                                      : std::vector<DriveMount>{});
        for (std::size_t index = 0; index < drives_.size(); ++index) {
            const DriveSlot& slot = drives_[index];
            KnownUnit& known = units_[index];
            if (!slot.present || slot.major != known.major || slot.minor != known.minor) {
                known = KnownUnit{};  // gone or replaced: the next medium may differ
            }
        }
    }

    bool mount_table_unchanged() {
        if (!mount_watch_.has_value()) {
            // Opened before the first reading, so that any change after it shows.
            Descriptor watch(::open(mountinfo_path_.c_str(), O_RDONLY | O_CLOEXEC));
            struct statfs filesystem {};
            const bool proc = watch.ok() && ::fstatfs(watch.get(), &filesystem) == 0 &&
                              filesystem.f_type == PROC_SUPER_MAGIC;
            mount_watch_.emplace(proc ? std::move(watch) : Descriptor(-1));
            return false;
        }
        if (!mount_watch_->ok()) {
            return false;
        }
        pollfd watch{mount_watch_->get(), POLLPRI, 0};
        int ready = 0;
        do {
            ready = ::poll(&watch, 1, 0);
        } while (ready < 0 && errno == EINTR);
        return ready == 0;  // a change (POLLPRI | POLLERR) or a failed poll: read it again
    }

    std::uint32_t sector_size(int index, int fd) {
        KnownUnit& known = units_[static_cast<std::size_t>(index)];
        if (known.unit == 0) {
            const DriveSlot& slot = drives_[static_cast<std::size_t>(index)];
            known = KnownUnit{slot.major, slot.minor, direct_read_unit(fd, slot, sysfs_root_)};
        }
        return known.unit;
    }

    // Opens the folder that the drive of device path `path` stands for, and sets `relative`
    // to the file's path below it. The folder must still hold the drive's own filesystem: a
    // mount point left behind by an unmounted device is a plain folder of another drive, and
    // nothing may be read from or written to it in the device's name. Opening the file
    // relative to this descriptor keeps it on that filesystem.
    Descriptor open_drive_root(const char* path, std::string& relative, int& index) {
        if (path == nullptr) {
            return Descriptor(-1);
        }
        const std::optional<DevicePath> split = split_device_path(path);
        if (!split.has_value()) {
            return Descriptor(-1);
        }
        refresh_drives();
        const DriveSlot& slot = drives_[split->index];
        if (!slot.present) {
            return Descriptor(-1);
        }
        // O_PATH and a statx from the cache: the folder is only a place to open from, so on
        // the device's own volume this costs it no request (no opendir, no getattr).
        Descriptor root(::open(slot.mount_point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root.ok() || !on_device(root.get(), slot.major, slot.minor)) {
            return Descriptor(-1);
        }
        relative = split->relative;
        index = split->index;
        return root;
    }

    // Whether the open folder `fd` lies on the filesystem of device MAJOR:MINOR. The kernel
    // knows the device number of a mounted filesystem without asking it, so the filesystem's
    // attributes are taken as cached.
    static bool on_device(int fd, std::uint32_t major, std::uint32_t minor) {
        struct statx about {};
        if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &about) == 0) {
            return about.stx_dev_major == major && about.stx_dev_minor == minor;
        }
        struct stat info {};  // a kernel without statx
        return errno == ENOSYS && ::fstat(fd, &info) == 0 && info.st_dev == makedev(major, minor);
    }

    static int open_at(int root, const std::string& relative, int flags, mode_t mode = 0) {
        int fd = -1;
        do {
            fd = ::openat(root, relative.c_str(), flags, mode);
        } while (fd < 0 && errno == EINTR);
        return fd;
    }

    // Reads the whole units around the requested range into an aligned buffer and copies the
    // requested part out, so that callers need not care about alignment.
    static DirectRead read_direct(int fd, OpenFile& state, void* buffer, std::uint32_t length,
                                  std::uint32_t& count) {
        const std::size_t unit = state.unit;
        const SectorWindow sectors =
            sector_window(static_cast<std::uint64_t>(state.position), length, state.unit);
        const std::size_t window = static_cast<std::size_t>(sectors.span);
        const off_t start = static_cast<off_t>(sectors.start);

        std::vector<std::byte> storage(window + unit);
        void* aligned = storage.data();
        std::size_t space = storage.size();
        std::byte* const bounce = static_cast<std::byte*>(std::align(unit, window, aligned, space));

        std::size_t got = 0;
        while (got < window) {
            const ssize_t part =
                ::pread(fd, bounce + got, window - got, start + static_cast<off_t>(got));
            if (part < 0 && errno == EINTR) {
                continue;
            }
            if (part < 0) {
                return errno == EINVAL && got == 0 ? DirectRead::refused : DirectRead::failed;
            }
            if (part == 0) {
                break;
            }
            got += static_cast<std::size_t>(part);
            if (got % unit != 0) {
                break;  // a tail shorter than a unit: the end of the file
            }
        }
        const std::size_t skip = static_cast<std::size_t>(sectors.lead);
        const std::size_t available = got > skip ? got - skip : 0;
        const std::size_t copied = std::min<std::size_t>(length, available);
        std::memcpy(buffer, bounce + skip, copied);
        state.position += static_cast<off_t>(copied);
        count = static_cast<std::uint32_t>(copied);
        return DirectRead::done;
    }

    // Without O_DIRECT the cache is dropped first, so that the read still reaches the device.
    static bool read_cached(int fd, OpenFile& state, void* buffer, std::uint32_t length,
                            std::uint32_t& count) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        auto* const target = static_cast<std::byte*>(buffer);
        std::size_t got = 0;
        while (got < length) {
            const ssize_t part =
                ::pread(fd, target + got, length - got, state.position + static_cast<off_t>(got));
            if (part < 0 && errno == EINTR) {
                continue;
            }
            if (part < 0) {
                return false;
            }
            if (part == 0) {
                break;
            }
            got += static_cast<std::size_t>(part);
        }
        state.position += static_cast<off_t>(got);
        count = static_cast<std::uint32_t>(got);
        return true;
    }

    std::string mountinfo_path_;
    std::string sysfs_root_;
    std::string lock_name_;
    std::optional<Descriptor> lock_;  // the socket bound to the lock's name, while held
    DriveTable drives_{};             // letters kept while mounted (assign_letters)
    std::array<KnownUnit, kDriveLetterCount> units_{};
    // The mount table held open to hear of its changes; holds no descriptor when the table is
    // no /proc file. Empty until the first reading.
    std::optional<Descriptor> mount_watch_;
    std::map<int, OpenFile> files_;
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

int format_message(char* buffer, std::size_t capacity, const char* format, std::va_list args) {
    if (buffer == nullptr || capacity == 0) {
        return 0;
    }
    const int length = std::vsnprintf(buffer, capacity, format, args);
    if (length < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return static_cast<int>(std::min(static_cast<std::size_t>(length), capacity - 1));
}

}  // namespace cartflash
