// The device's files on Windows: uncached reads, and sends that count once flushed.
//
// Device files are read with the system cache bypassed, which makes Windows insist on
// buffers, lengths and file positions aligned to the drive's sectors. Callers of the platform
// may pass any buffer, length and position, so every read that is not aligned goes through an
// aligned bounce buffer of the drive's whole sectors that hold the range, and the read position
// of each open file is kept here rather than in the file object, whose own pointer only ever
// sits on a sector boundary. The sector size is the drive's own, as the system reports it.
#include <algorithm>
#include <cstring>

#include "platform/win32_parts.h"

namespace cartflash {

namespace {

// The largest distance SetFilePointer takes from the start of a file without a high part.
constexpr std::uint64_t kMaxSeekDistance = 0x7FFFFFFF;

HANDLE to_handle(FileHandle file) {
    return reinterpret_cast<HANDLE>(file);
}
FileHandle to_file(HANDLE handle) {
    return reinterpret_cast<FileHandle>(handle);
}

bool is_aligned(std::uint64_t value, std::uint32_t sector) {
    return value % sector == 0;
}
bool is_aligned(const void* address, std::uint32_t sector) {
    return is_aligned(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address)),
                      sector);
}

bool move_file_pointer(HANDLE handle, std::uint64_t position) {
    if (position > kMaxSeekDistance) {
        return false;
    }
    return SetFilePointer(handle, static_cast<LONG>(position), nullptr, FILE_BEGIN) !=
           INVALID_SET_FILE_POINTER;
}

// One ReadFile of `length` bytes at the file's current pointer.
bool read_file(HANDLE handle, void* buffer, std::uint64_t length, std::uint32_t& count) {
    count = 0;
    if (length > MAXDWORD) {
        return false;
    }
    DWORD got = 0;
    if (!ReadFile(handle, buffer, static_cast<DWORD>(length), &got, nullptr)) {
        return false;
    }
    count = got;
    return true;
}

}  // namespace

FileHandle Win32DeviceFiles::open_for_reading(const char* path) {
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
    const std::optional<std::size_t> drive = drive_index(path);
    if (handle == INVALID_HANDLE_VALUE) {
        if (drive.has_value()) {
            // Gone (the device reboots) or never there: what comes next on this letter
            // may be another medium, with sectors of its own.
            drives_.forget(*drive);
        }
        return kNoFile;
    }
    reads_[to_file(handle)] = OpenRead{0, drives_.sector_size(drive)};
    return to_file(handle);
}

bool Win32DeviceFiles::seek(FileHandle file, std::uint32_t offset) {
    if (file == kNoFile || !move_file_pointer(to_handle(file), offset)) {
        return false;
    }
    reads_[file].position = offset;
    return true;
}

bool Win32DeviceFiles::read(FileHandle file, void* buffer, std::uint32_t length,
                            std::uint32_t& count) {
    count = 0;
    if (file == kNoFile || buffer == nullptr) {
        return false;
    }
    HANDLE handle = to_handle(file);
    OpenRead& state = reads_[file];
    std::uint32_t& position = state.position;
    const std::uint32_t sector = state.sector;
    if (is_aligned(buffer, sector) && is_aligned(length, sector) && is_aligned(position, sector)) {
        if (!move_file_pointer(handle, position) || !read_file(handle, buffer, length, count)) {
            return false;
        }
        position += count;
        return true;
    }

    // Read the whole sectors that hold the asked range, then copy the asked part out.
    const SectorWindow window = sector_window(position, length, sector);
    if (window.span > MAXDWORD) {
        return false;
    }
    const AlignedBuffer bounce(static_cast<std::size_t>(window.span), sector);
    std::uint32_t got = 0;
    if (!move_file_pointer(handle, window.start) ||
        !read_file(handle, bounce.data(), window.span, got)) {
        return false;
    }
    const std::uint64_t usable =
        got > window.lead ? std::min<std::uint64_t>(got - window.lead, length) : 0;
    std::memcpy(buffer, bounce.data() + window.lead, static_cast<std::size_t>(usable));
    count = static_cast<std::uint32_t>(usable);
    position += count;
    return true;
}

FileHandle Win32DeviceFiles::create_for_writing(const char* path) {
    HANDLE handle =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return kNoFile;
    }
    writes_.insert(to_file(handle));
    return to_file(handle);
}

bool Win32DeviceFiles::write(FileHandle file, const void* data, std::uint32_t length,
                             std::uint32_t& count) {
    count = 0;
    if (file == kNoFile) {
        return false;
    }
    DWORD written = 0;
    if (!WriteFile(to_handle(file), data, length, &written, nullptr)) {
        return false;
    }
    count = written;
    return true;
}

// A send counts once its bytes are out of the system's cache: FlushFileBuffers, then
// CloseHandle, must both succeed. The file stays created with ordinary attributes (no
// FILE_FLAG_WRITE_THROUGH): the flush reports in one place whether data and the file's
// size reached the drive, and a drive pulled mid-send fails it.
bool Win32DeviceFiles::close(FileHandle file) {
    if (file == kNoFile) {
        return true;
    }
    reads_.erase(file);
    const bool written = writes_.erase(file) != 0;
    const bool flushed = !written || FlushFileBuffers(to_handle(file)) != FALSE;
    const bool closed = CloseHandle(to_handle(file)) != FALSE;
    return flushed && closed;
}

}  // namespace cartflash
