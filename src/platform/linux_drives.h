// Drive letters on Linux: the mounted block-device filesystems found in a mount table, the
// removable flag that sysfs gives their disks, the mounted volumes of the emulated device
// (cartemu, a FUSE filesystem that stands in for the device's removable drive), the sticky
// letter of every mount point, and the mapping of device paths ("E:\CMD.CMD") onto the
// mounted folders.
//
// The readers take their roots as parameters so that they run on fixture trees as well as on
// /proc/self/mountinfo and /sys. Linux-only: CMake builds this file for Linux targets alone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace cartflash {

inline constexpr char kProcMountInfo[] = "/proc/self/mountinfo";
inline constexpr char kSysfsRoot[] = "/sys";
// The mount table's filesystem type of the emulated device's volume: FUSE, subtype cartemu.
inline constexpr char kEmulatedDeviceType[] = "fuse.cartemu";

inline constexpr int kDriveLetterCount = 26;  // 'A' to 'Z'
inline constexpr int kFirstMountedDrive = 3;  // 'D': the first letter a mount can get
inline constexpr int kLastMountedDrive = 25;  // 'Z'

// One mounted filesystem that can be a drive: one that lives on a block device, or a volume of
// the emulated device (filesystem type kEmulatedDeviceType, device number major 0).
struct DriveMount {
    std::string mount_point;  // decoded: escapes in the mount table turned back into bytes
    std::uint32_t major = 0;  // device number of the filesystem, as st_dev shows it
    std::uint32_t minor = 0;
    bool removable = false;  // the disk behind it says removable in sysfs; always for cartemu
    bool operator==(const DriveMount&) const = default;
};

// What one drive letter stands for. A letter with an empty mount point is free; a letter
// whose mount point has gone stays reserved for it, with `present` clear, until a new mount
// point finds no free letter.
struct DriveSlot {
    std::string mount_point;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    bool present = false;
    bool removable = false;
};

using DriveTable = std::array<DriveSlot, kDriveLetterCount>;

// Turns the mount table's octal escapes ("\040" for a space, "\134" for a backslash) back into
// the bytes they stand for; anything else passes unchanged.
std::string decode_mount_field(std::string_view field);

// Reads a whole file (also a /proc or /sys file, whose size shows as zero).
// Failure: nullopt.
std::optional<std::string> read_text_file(const std::string& path);

// One line of a mount table (the text of a /proc/<pid>/mountinfo file), as far as the drive
// model reads it.
struct MountEntry {
    std::string device_number;    // "MAJ:MIN", as written
    std::string mount_point;      // decoded
    std::string filesystem_type;  // the field after the " - " separator; empty when missing
};

// The lines of `mountinfo` that hold at least the fields up to the mount point, in the
// table's order (of mounts stacked on one path, the topmost last).
std::vector<MountEntry> mount_entries(std::string_view mountinfo);

// The mounts in `mountinfo` (the text of a /proc/<pid>/mountinfo file) that can be drives, one
// per mount point, sorted by mount point. A mount counts when `sysfs_root`/dev/block/MAJ:MIN
// exists (it lives on a block device), or when its filesystem type is kEmulatedDeviceType: the
// emulated device's volume, which has no disk in sysfs and counts as removable, as the device's
// drive does. Other FUSE filesystems are no drives. Where several mounts are stacked on one
// path, the topmost (the last listed) decides, so a path covered by a pseudo filesystem drops
// out. Every mount keeps the device number the mount table gives, which is what stat shows.
std::vector<DriveMount> drive_mounts(std::string_view mountinfo, const std::string& sysfs_root);

// Brings `table` up to date with the current `mounts` (sorted by mount point): a mounted mount
// point keeps its letter; mount points without a letter take the free letters from D upwards
// in order, and once none is free, the letters of mount points that have gone (from D
// upwards), so that a long-lived caller never runs out while fewer than 23 are mounted at
// once; letters whose mount point is missing are marked absent. Mount points beyond the last
// such letter get none.
void assign_letters(DriveTable& table, const std::vector<DriveMount>& mounts);

// The logical block size of the block device MAJOR:MINOR, as sysfs under `sysfs_root` gives it
// for its disk (queue/logical_block_size; a partition has its disk's): the unit in which the
// device is read with the page cache bypassed.
// Failure: nullopt (no such device in sysfs, no number there).
std::optional<std::uint32_t> logical_block_size(const std::string& sysfs_root, std::uint32_t major,
                                                std::uint32_t minor);

// Bit i set when letter 'A' + i is present in `table`.
std::uint32_t present_mask(const DriveTable& table);

// A device path taken apart: the letter's index and the file's path below the drive's root,
// with slashes for backslashes.
struct DevicePath {
    int index = 0;
    std::string relative;
};

// Splits "X:\NAME" (the letter in either case). Failure: nullopt for anything else, and for
// names that would leave the drive ("..").
std::optional<DevicePath> split_device_path(std::string_view path);

// The name of the host-wide device lock: an abstract Unix socket name (no file), one per
// network namespace.
inline constexpr char kDeviceLockName[] = "cartflash-device-lock";

// The Linux platform over another mount table file and sysfs tree than the system's own, so
// that it can be run on fixture trees, and with a device lock of another name, so that tests
// of the lock keep off the real one; native_platform() is the one over kProcMountInfo,
// kSysfsRoot and kDeviceLockName.
std::unique_ptr<Platform> make_linux_platform(std::string mountinfo_path, std::string sysfs_root,
                                              std::string lock_name = kDeviceLockName);

}  // namespace cartflash
