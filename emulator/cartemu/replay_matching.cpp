// The replay's matching: which recorded operations reach the volume, the one to be played
// next, and the line that says where the program left the recording. The requests themselves
// are answered in replay_volume.cpp.
#include <algorithm>
#include <cerrno>

#include "emulator/cartemu/replay_volume.h"

namespace cartflash::emulator {

namespace {

using recording::Kind;
using recording::Operation;

// The dump file is as large as its farthest recorded read, in whole units of this.
constexpr std::uint64_t kDumpSizeUnit = kDumpFileSize;

// Windows' error numbers that a recording of cartflash.exe holds.
// Columns: Windows error, errno.
struct ErrorRow {
    std::uint32_t windows;
    int errno_value;
};
constexpr ErrorRow kWindowsErrors[] = {
    {2, ENOENT},   // ERROR_FILE_NOT_FOUND
    {3, ENOENT},   // ERROR_PATH_NOT_FOUND
    {5, EACCES},   // ERROR_ACCESS_DENIED
    {15, ENOENT},  // ERROR_INVALID_DRIVE
    {21, ENOENT},  // ERROR_NOT_READY
    {32, EBUSY},   // ERROR_SHARING_VIOLATION
};

char drive_of(const std::string& path) {
    constexpr std::size_t kColon = 1;
    if (path.size() > kColon && path[kColon] == ':' && path[0] >= 'A' && path[0] <= 'Z') {
        return path[0];
    }
    return 0;
}

}  // namespace

int replay_errno(const std::string& os, std::uint32_t error) {
    if (os == recording::kWindows) {
        for (const ErrorRow& row : kWindowsErrors) {
            if (row.windows == error) {
                return row.errno_value;
            }
        }
        return EIO;
    }
    return error != 0 ? static_cast<int>(error) : EIO;
}

ReplayVolume::ReplayVolume(recording::Recording recording, VolumeClock& clock, VolumeLog& log)
    : recording_(std::move(recording)), clock_(clock), log_(log) {
    sizes_[VolumeFile::status] = kStatusFileSize;
    sizes_[VolumeFile::dump] = kDumpFileSize;
    // The device's drive is the one its files were opened on; a scan's look at another drive
    // reaches no volume of the device.
    for (const Operation& operation : recording_.operations) {
        if ((operation.kind == Kind::open || operation.kind == Kind::create) && operation.result &&
            volume_file_at("/" + std::string(recording::device_file_name(operation.path)))) {
            device_drive_ = drive_of(operation.path);
            break;
        }
    }
    for (const Operation& operation : recording_.operations) {
        if ((operation.kind == Kind::open || operation.kind == Kind::create) && operation.result) {
            const std::optional<VolumeFile> file =
                volume_file_at("/" + std::string(recording::device_file_name(operation.path)));
            if (file && drive_of(operation.path) == device_drive_) {
                opened_[operation.file] = *file;
            } else {
                other_drive_.insert(operation.file);
            }
        }
        if (operation.kind == Kind::read && operation.result && opened_.count(operation.file)) {
            const VolumeFile file = opened_[operation.file];
            std::uint64_t end = std::uint64_t{operation.offset} + operation.length;
            if (file == VolumeFile::dump) {
                end = (end + kDumpSizeUnit - 1) / kDumpSizeUnit * kDumpSizeUnit;
            }
            sizes_[file] = std::max(sizes_[file], end);
        }
    }
}

// Whether the volume sees a request for `operation` at all.
bool ReplayVolume::reaches_volume(const Operation& operation) const {
    switch (operation.kind) {
        case Kind::drives:
        case Kind::removable:
        case Kind::seek:
        case Kind::lock:
        case Kind::unlock:
        case Kind::sleep:
            return false;
        case Kind::open:
        case Kind::create: {
            const char drive = drive_of(operation.path);
            return drive == 0 || drive == device_drive_;
        }
        case Kind::read:
        case Kind::write:
            // A platform moves nothing for an empty read or write.
            return operation.length != 0 && operation.file != 0 &&
                   !other_drive_.count(operation.file);
        case Kind::close:
            return operation.file != 0 && !other_drive_.count(operation.file);
    }
    return false;
}

const Operation* ReplayVolume::pending() {
    while (next_ < recording_.operations.size() && !reaches_volume(recording_.operations[next_])) {
        ++next_;
    }
    return next_ < recording_.operations.size() ? &recording_.operations[next_] : nullptr;
}

bool ReplayVolume::played_whole() {
    return pending() == nullptr;
}

std::uint64_t ReplayVolume::next_operation() {
    const Operation* operation = pending();
    return operation != nullptr ? operation->number : recording_.operations.size() + 1;
}

// The close of a file only read may come after the program has gone on (a system that keeps a
// descriptor open a little longer): passed over when the request is not that file's flush.
void ReplayVolume::pass_late_close(std::uint64_t handle_for) {
    for (;;) {
        const Operation* operation = pending();
        if (operation == nullptr || operation->kind != Kind::close || !operation->result) {
            return;
        }
        const auto handle = std::find_if(handles_.begin(), handles_.end(), [&](const auto& entry) {
            return entry.second.number == operation->file;
        });
        if (handle == handles_.end() || handle->second.writable || handle->first == handle_for) {
            return;
        }
        handle->second.closed = true;
        played();
    }
}

int ReplayVolume::error_of(const Operation& operation) const {
    return -replay_errno(recording_.header.os, operation.error);
}

int ReplayVolume::diverge(const std::string& came) {
    if (diverged()) {
        return -EIO;
    }
    const Operation* operation = pending();
    divergence_ = "operation=" + std::to_string(next_operation()) + " recorded=\"" +
                  (operation != nullptr ? recording::describe(*operation)
                                        : std::string("the end of the recording")) +
                  "\" came=\"" + came + "\"";
    log_.line(clock_.now_us(), "diverged", divergence_);
    return -EIO;
}

void ReplayVolume::unmounted() {
    const std::uint64_t total = recording_.operations.size();
    const std::uint64_t next = next_operation();
    log_.line(clock_.now_us(), "replay",
              "operations=" + std::to_string(total) + " played=" + std::to_string(next - 1) +
                  " whole=" + (played_whole() ? "yes" : "no") +
                  " diverged=" + (diverged() ? "yes" : "no"));
}

}  // namespace cartflash::emulator
