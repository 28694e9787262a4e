// The libfuse 3 side of the volume: the file operations handed to fuse_new, each one a call of
// DeviceVolume; the checks before mounting; mount, loop and unmount.
#define FUSE_USE_VERSION 31
#include "emulator/cartemu/fuse_volume.h"

#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/linux_drives.h"

namespace cartflash::emulator {

namespace {

constexpr char kFuseDevice[] = "/dev/fuse";
constexpr char kMountHelper[] = "fusermount3";
constexpr char kMountOptions[] = "fsname=cartemu,subtype=cartemu";
constexpr mode_t kDirectoryMode = S_IFDIR | 0755;
constexpr mode_t kWritableFileMode = S_IFREG | 0644;
constexpr mode_t kReadOnlyFileMode = S_IFREG | 0444;
constexpr unsigned long kBlockSize = 512;
constexpr unsigned long kLongestName = 255;
constexpr char kReadyLine[] = "ready\n";

// What every request reaches through fuse_get_context()->private_data.
struct Served {
    Volume* volume;
    timespec mounted;  // the files' times
    uid_t owner;
    gid_t group;
};

Served& served() {
    return *static_cast<Served*>(fuse_get_context()->private_data);
}

void* on_init(fuse_conn_info* connection, fuse_config* config) {
    // Every lookup and every read must reach the device: the files come and go with it, and
    // the status file changes with every command.
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    config->attr_timeout = 0;
    config->direct_io = 1;
    config->kernel_cache = 0;
    if ((connection->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0) {
        connection->want |= FUSE_CAP_ATOMIC_O_TRUNC;  // a truncating open arrives as one
    }
    return fuse_get_context()->private_data;
}

int on_getattr(const char* path, struct stat* info, fuse_file_info*) {
    VolumeEntry entry;
    const int result = served().volume->getattr(path, entry);
    if (result != 0) {
        return result;
    }
    *info = {};
    info->st_mode = entry.directory  ? kDirectoryMode
                    : entry.writable ? kWritableFileMode
                                     : kReadOnlyFileMode;
    info->st_nlink = entry.directory ? 2 : 1;
    info->st_size = static_cast<off_t>(entry.size);
    info->st_blksize = kBlockSize;
    info->st_blocks = static_cast<blkcnt_t>((entry.size + kBlockSize - 1) / kBlockSize);
    info->st_uid = served().owner;
    info->st_gid = served().group;
    info->st_atim = info->st_mtim = info->st_ctim = served().mounted;
    return 0;
}

int on_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
    std::vector<std::string> names;
    const int result = served().volume->readdir(path, names);
    if (result != 0) {
        return result;
    }
    for (const std::string& name : names) {
        if (fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) {
            break;
        }
    }
    return 0;
}

int open_with(const char* path, int flags, fuse_file_info* file) {
    std::uint64_t handle = 0;
    const int result = served().volume->open(path, flags, handle);
    if (result != 0) {
        return result;
    }
    file->fh = handle;
    file->direct_io = 1;  // every read and write reaches the device, none is cached
    file->keep_cache = 0;
    return 0;
}

int on_open(const char* path, fuse_file_info* file) {
    return open_with(path, file->flags, file);
}

int on_create(const char* path, mode_t, fuse_file_info* file) {
    return open_with(path, file->flags | O_CREAT, file);
}

int on_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
    if (offset < 0) {
        return -EINVAL;
    }
    return served().volume->read(file->fh, static_cast<std::uint64_t>(offset),
                                 reinterpret_cast<std::uint8_t*>(buffer),
                                 static_cast<std::uint32_t>(size));
}

int on_write(const char*, const char* data, size_t size, off_t offset, fuse_file_info* file) {
    if (offset < 0) {
        return -EINVAL;
    }
    return served().volume->write(file->fh, static_cast<std::uint64_t>(offset),
                                  reinterpret_cast<const std::uint8_t*>(data),
                                  static_cast<std::uint32_t>(size));
}

int on_truncate(const char* path, off_t size, fuse_file_info* file) {
    if (size < 0) {
        return -EINVAL;
    }
    return served().volume->truncate(
        path, file != nullptr ? std::optional<std::uint64_t>(file->fh) : std::nullopt,
        static_cast<std::uint64_t>(size));
}

int on_flush(const char*, fuse_file_info* file) {
    return served().volume->flush(file->fh);
}

int on_release(const char*, fuse_file_info* file) {
    return served().volume->release(file->fh);
}

int on_fsync(const char* path, int, fuse_file_info* file) {
    if (file == nullptr) {
        return served().volume->accept(path);
    }
    return served().volume->flush(file->fh);  // a sync pushes the handle's bytes out, too
}

int on_utimens(const char* path, const timespec*, fuse_file_info*) {
    return served().volume->accept(path);
}

int on_chmod(const char* path, mode_t, fuse_file_info*) {
    return served().volume->accept(path);
}

int on_chown(const char* path, uid_t, gid_t, fuse_file_info*) {
    return served().volume->accept(path);
}

int on_statfs(const char* path, struct statvfs* info) {
    *info = {};
    info->f_bsize = kBlockSize;
    info->f_frsize = kBlockSize;
    info->f_namemax = kLongestName;
    return served().volume->accept(path);
}

fuse_operations volume_operations() {
    fuse_operations operations{};
    operations.init = on_init;
    operations.getattr = on_getattr;
    operations.readdir = on_readdir;
    operations.open = on_open;
    operations.create = on_create;
    operations.read = on_read;
    operations.write = on_write;
    operations.truncate = on_truncate;
    operations.flush = on_flush;
    operations.release = on_release;
    operations.fsync = on_fsync;
    operations.utimens = on_utimens;
    operations.chmod = on_chmod;
    operations.chown = on_chown;
    operations.statfs = on_statfs;
    return operations;
}

bool helper_on_path() {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    folders += ":/usr/bin:/bin";  // where libfuse looks as well
    std::size_t at = 0;
    while (at <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', at), folders.size());
        const std::string folder = folders.substr(at, end - at);
        if (!folder.empty() && ::access((folder + "/" + kMountHelper).c_str(), X_OK) == 0) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

// Whether the mount table shows a cartemu volume at `mount_point`.
bool holds_cartemu_volume(const std::string& mount_point) {
    const std::optional<std::string> table = read_text_file(kProcMountInfo);
    if (!table) {
        return false;
    }
    const std::vector<MountEntry> entries = mount_entries(*table);
    return std::any_of(entries.begin(), entries.end(), [&](const MountEntry& entry) {
        return entry.mount_point == mount_point && entry.filesystem_type == kEmulatedDeviceType;
    });
}

// Tells whoever started cartemu with --ready-fd that the volume is mounted and a signal now
// unmounts it. A reader that is gone is no matter: the signal handlers ignore SIGPIPE.
void say_ready(int fd) {
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, kReadyLine, sizeof kReadyLine - 1);
        ::close(fd);
    }
}

}  // namespace

SteadyVolumeClock::SteadyVolumeClock()
    : start_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count()) {}

std::uint64_t SteadyVolumeClock::now_us() {
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
    constexpr std::int64_t kNanosecondsPerMicrosecond = 1000;
    return static_cast<std::uint64_t>((now_ns - start_ns_) / kNanosecondsPerMicrosecond);
}

std::string fuse_unavailable_reason() {
    // libfuse opens the device itself, also when the set-user-ID helper then does the mount.
    if (::access(kFuseDevice, R_OK | W_OK) != 0) {
        return errno == ENOENT
                   ? std::string(kFuseDevice) + " is missing: this system offers no FUSE"
                   : std::string("cannot use ") + kFuseDevice + ": " + std::strerror(errno);
    }
    if (::geteuid() != 0 && !helper_on_path()) {
        return std::string(kMountHelper) + " not found: install fuse3, or run as root";
    }
    return {};
}

bool can_mount_at(const std::string& mount_point, std::string& error) {
    error = fuse_unavailable_reason();
    if (!error.empty()) {
        return false;
    }
    struct stat info {};
    if (::stat(mount_point.c_str(), &info) != 0) {
        error = "mount point " + mount_point + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = "mount point " + mount_point + " is not a directory";
        return false;
    }
    if (holds_cartemu_volume(mount_point)) {
        error = mount_point + " holds a cartemu volume already (fusermount3 -u " + mount_point +
                " unmounts it)";
        return false;
    }
    return true;
}

int serve_volume(Volume& volume, const ServeSettings& settings,
                 const std::function<void()>& finished, std::string& error) {
    Served context{&volume, {}, ::getuid(), ::getgid()};
    ::clock_gettime(CLOCK_REALTIME, &context.mounted);

    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, settings.program.c_str());
    fuse_opt_add_arg(&args, "-o");
    fuse_opt_add_arg(&args, kMountOptions);
    if (settings.debug) {
        fuse_opt_add_arg(&args, "-d");
    }
    const fuse_operations operations = volume_operations();
    fuse* const session = fuse_new(&args, &operations, sizeof operations, &context);
    fuse_opt_free_args(&args);
    if (session == nullptr) {
        error = "the FUSE session could not be set up";
        return 1;
    }
    // The signal handlers come first: SIGINT, SIGTERM or SIGHUP at any moment from here on
    // ends the loop (at once, when it came before), so a volume is never left mounted by a
    // killed process.
    fuse_session* const loop = fuse_get_session(session);
    if (fuse_set_signal_handlers(loop) != 0) {
        fuse_destroy(session);
        error = "the signal handlers could not be set up";
        return 1;
    }
    if (fuse_mount(session, settings.mount_point.c_str()) != 0) {
        fuse_remove_signal_handlers(loop);
        fuse_destroy(session);
        error = "could not mount at " + settings.mount_point;
        return 1;
    }
    // From here on the volume is mounted: whatever happens, it is unmounted below.
    // A daemon says it, not the parent that ends here: it is the process that unmounts.
    if (fuse_daemonize(settings.foreground ? 1 : 0) == 0) {
        say_ready(settings.ready_fd);
        fuse_loop(session);
    }
    fuse_remove_signal_handlers(loop);
    finished();
    fuse_unmount(session);
    fuse_destroy(session);
    return 0;
}

}  // namespace cartflash::emulator
