// The parts that the Linux platform (linux_platform.cpp) and cartdump's Linux host
// (linux_host.cpp) are made of, one concern per file: the console and its signals
// (linux_console.cpp), the device's files with uncached reads (linux_files.cpp), the drive
// table (linux_drives.cpp) and the device lock (linux_lock.cpp). Internal to src/platform/.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/descriptor.h"
#include "platform/linux_drives.h"
#include "platform/platform.h"

namespace cartflash {

// ---- Console (linux_console.cpp) ------------------------------------------------------------

// Platform::write_console on file descriptor 1: colour sequences only on a terminal.
void write_terminal_text(std::string_view text, TextColour colour);

// Platform::prompt_for_key on file descriptors 0 and 1.
int prompt_for_terminal_key(std::string_view prompt);

// From now on SIGINT, SIGTERM and SIGHUP (the terminal closed, the ssh connection dropped) no
// longer end the process but are noted for interrupt_noted(). Failure: none to report (a
// signal whose handler can't be set keeps its default).
void note_interrupt_signals();

// Whether one of those signals came since note_interrupt_signals().
bool interrupt_noted();

// ---- Drives (linux_drives.cpp) --------------------------------------------------------------

// The drive letters of the mounted volumes, brought up to date with the mount table as it
// changes, and the folder and read unit of each.
class LinuxDrives {
public:
    LinuxDrives(std::string mountinfo_path, std::string sysfs_root);

    // Platform::present_drives, Platform::is_removable and Platform::drive_letter_of: a mount
    // point has the letter this table gives it, the one its files are opened by.
    std::uint32_t present();
    bool is_removable(char letter);
    std::optional<char> letter_of(const std::string& given);

    // Opens the folder that the drive of device path `path` stands for, and sets `relative` to
    // the file's path below it and `index` to the drive's. The folder must still hold the
    // drive's own filesystem: a mount point left behind by an unmounted device is a plain
    // folder of another drive, and nothing may be read from or written to it in the device's
    // name. Opening the file relative to this descriptor keeps it on that filesystem.
    // Failure: a descriptor that is not ok() (no such drive, not mounted, another filesystem).
    Descriptor open_root(const char* path, std::string& relative, int& index);

    // The unit of uncached reads of the open file `fd` on drive `index`, found at the first
    // such open on the drive and kept while the same filesystem stays mounted there.
    std::uint32_t read_unit(int index, int fd);

private:
    struct KnownUnit {
        std::uint32_t major = 0;
        std::uint32_t minor = 0;
        std::uint32_t unit = 0;  // 0: not known yet
    };

    void refresh();
    bool mount_table_unchanged();

    std::string mountinfo_path_;
    std::string sysfs_root_;
    DriveTable drives_{};  // letters kept while mounted (assign_letters)
    std::array<KnownUnit, kDriveLetterCount> units_{};
    // The mount table held open to hear of its changes; holds no descriptor when the table is
    // no /proc file. Empty until the first reading.
    std::optional<Descriptor> mount_watch_;
};

// ---- Device files (linux_files.cpp) ---------------------------------------------------------

// The file operations of the Platform on the drives of `drives`, as Platform describes them.
class LinuxDeviceFiles {
public:
    explicit LinuxDeviceFiles(LinuxDrives& drives) : drives_(drives) {}

    FileHandle open_for_reading(const char* path);
    bool seek(FileHandle file, std::uint32_t offset);
    bool read(FileHandle file, void* buffer, std::uint32_t length, std::uint32_t& count);
    FileHandle create_for_writing(const char* path);
    bool write(FileHandle file, const void* data, std::uint32_t length, std::uint32_t& count);
    bool close(FileHandle file);

private:
    struct OpenFile {
        bool direct = false;   // opened with O_DIRECT: reads go through the bounce buffer
        bool written = false;  // opened for writing: synced before it is closed
        off_t position = 0;
        std::uint32_t unit = 0;  // of O_DIRECT reads: the drive's read unit
    };

    LinuxDrives& drives_;
    std::map<int, OpenFile> files_;
};

// ---- Device lock (linux_lock.cpp) -----------------------------------------------------------

// The host-wide device lock under an abstract Unix socket name.
class SocketLock {
public:
    explicit SocketLock(std::string name) : name_(std::move(name)) {}

    // Platform::lock_devices and Platform::unlock_devices.
    LockOutcome take();
    void give_back() { socket_.reset(); }  // closing the socket gives the name back

private:
    std::string name_;
    std::optional<Descriptor> socket_;  // bound to the name while held
};

}  // namespace cartflash
