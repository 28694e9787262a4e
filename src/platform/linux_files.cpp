// The device's files on Linux: opened below the drive's own folder, read with the page cache
// bypassed (O_DIRECT in whole units of the drive's alignment through an aligned bounce
// buffer, or with the cache dropped where the filesystem has no uncached reads), and sends
// that count once synced and closed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/linux_parts.h"
#include "platform/sector_window.h"

namespace cartflash {

namespace {

constexpr mode_t kCreateMode = 0644;

// The result of one attempt at an uncached read.
enum class DirectRead { done, failed, refused };

int open_at(int root, const std::string& relative, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::openat(root, relative.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads the whole units around the requested range into an aligned buffer and copies the
// requested part out, so that callers need not care about alignment.
DirectRead read_direct(int fd, off_t& position, std::uint32_t unit_size, void* buffer,
                       std::uint32_t length, std::uint32_t& count) {
    const std::size_t unit = unit_size;
    const SectorWindow sectors =
        sector_window(static_cast<std::uint64_t>(position), length, unit_size);
    const std::size_t window = static_cast<std::size_t>(sectors.span);
    const off_t start = static_cast<off_t>(sectors.start);

    const AlignedBuffer storage(window, unit_size);
    std::uint8_t* const bounce = storage.data();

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
    position += static_cast<off_t>(copied);
    count = static_cast<std::uint32_t>(copied);
    return DirectRead::done;
}

// Without O_DIRECT the cache is dropped first, so that the read still reaches the device.
bool read_cached(int fd, off_t& position, void* buffer, std::uint32_t length,
                 std::uint32_t& count) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    auto* const target = static_cast<std::uint8_t*>(buffer);
    std::size_t got = 0;
    while (got < length) {
        const ssize_t part =
            ::pread(fd, target + got, length - got, position + static_cast<off_t>(got));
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
    position += static_cast<off_t>(got);
    count = static_cast<std::uint32_t>(got);
    return true;
}

}  // namespace

FileHandle LinuxDeviceFiles::open_for_reading(const char* path) {
    std::string relative;
    int index = 0;
    const Descriptor root(drives_.open_root(path, relative, index));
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
    files_[fd] = OpenFile{direct, false, 0, direct ? drives_.read_unit(index, fd) : 0};
    return fd;
}

bool LinuxDeviceFiles::seek(FileHandle file, std::uint32_t offset) {
    const auto entry = files_.find(static_cast<int>(file));
    if (entry == files_.end()) {
        return false;
    }
    entry->second.position = offset;
    return true;
}

bool LinuxDeviceFiles::read(FileHandle file, void* buffer, std::uint32_t length,
                            std::uint32_t& count) {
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
        const DirectRead outcome =
            read_direct(fd, state.position, state.unit, buffer, length, count);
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
    return read_cached(fd, state.position, buffer, length, count);
}

FileHandle LinuxDeviceFiles::create_for_writing(const char* path) {
    std::string relative;
    int index = 0;
    const Descriptor root(drives_.open_root(path, relative, index));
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

bool LinuxDeviceFiles::write(FileHandle file, const void* data, std::uint32_t length,
                             std::uint32_t& count) {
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

bool LinuxDeviceFiles::close(FileHandle file) {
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

}  // namespace cartflash
