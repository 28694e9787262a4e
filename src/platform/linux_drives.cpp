// The Linux drive table: drive letters for the mounted volumes (the mount table read again
// only when the kernel says it changed), the letter of a mount point, each drive's folder
// opened only while it still holds the drive's own filesystem, and the unit of uncached reads
// on each drive.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/linux_parts.h"
#include "platform/sector_window.h"

namespace cartflash {

namespace {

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

// Whether the open folder `fd` lies on the filesystem of device MAJOR:MINOR. The kernel
// knows the device number of a mounted filesystem without asking it, so the filesystem's
// attributes are taken as cached.
bool on_device(int fd, std::uint32_t major, std::uint32_t minor) {
    struct statx about {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &about) == 0) {
        return about.stx_dev_major == major && about.stx_dev_minor == minor;
    }
    struct stat info {};  // a kernel without statx
    return errno == ENOSYS && ::fstat(fd, &info) == 0 && info.st_dev == makedev(major, minor);
}

}  // namespace

LinuxDrives::LinuxDrives(std::string mountinfo_path, std::string sysfs_root)
    : mountinfo_path_(std::move(mountinfo_path)), sysfs_root_(std::move(sysfs_root)) {}

std::uint32_t LinuxDrives::present() {
    refresh();
    return present_mask(drives_);
}

bool LinuxDrives::is_removable(char letter) {
    if (letter < 'A' || letter > 'Z') {
        return false;
    }
    refresh();
    const DriveSlot& slot = drives_[letter - 'A'];
    return slot.present && slot.removable;
}

std::optional<char> LinuxDrives::letter_of(const std::string& given) {
    if (const std::optional<char> letter = plain_drive_letter(given)) {
        return letter;
    }
    refresh();
    std::error_code code;  // a folder that can't be looked at is no drive
    for (std::size_t index = 0; index < drives_.size(); ++index) {
        const DriveSlot& slot = drives_[index];
        if (slot.present && std::filesystem::equivalent(slot.mount_point, given, code)) {
            return static_cast<char>('A' + index);
        }
    }
    return std::nullopt;
}

Descriptor LinuxDrives::open_root(const char* path, std::string& relative, int& index) {
    if (path == nullptr) {
        return Descriptor(-1);
    }
    const std::optional<DevicePath> split = split_device_path(path);
    if (!split.has_value()) {
        return Descriptor(-1);
    }
    refresh();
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

std::uint32_t LinuxDrives::read_unit(int index, int fd) {
    KnownUnit& known = units_[static_cast<std::size_t>(index)];
    if (known.unit == 0) {
        const DriveSlot& slot = drives_[static_cast<std::size_t>(index)];
        known = KnownUnit{slot.major, slot.minor, direct_read_unit(fd, slot, sysfs_root_)};
    }
    return known.unit;
}

// Every file open asks first. The
// system's mount table says when it changes (a poll on it wakes with POLLPRI), so while
// nothing was mounted or unmounted the table read last still holds. Another table file
// (a fixture) gives no such word and is read again every time.
void LinuxDrives::refresh() {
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

bool LinuxDrives::mount_table_unchanged() {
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

}  // namespace cartflash
