// A recording served back as the device's volume.
#include "emulator/cartemu/replay_volume.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace cartflash::emulator {

namespace {

using recording::Kind;
using recording::Operation;

constexpr std::string_view kRoot = "/";
// The dump file is as large as its farthest recorded read, in whole units of this.
constexpr std::uint64_t kDumpSizeUnit = kDumpFileSize;
constexpr std::size_t kShownBytes = 16;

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

bool opens_for_writing(int flags) {
    const int access = flags & O_ACCMODE;
    return access == O_WRONLY || access == O_RDWR;
}

std::string_view name_of(VolumeFile file) {
    return kVolumeFileNames[static_cast<std::size_t>(file)];
}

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
            file_at("/" + std::string(recording::device_file_name(operation.path)))) {
            device_drive_ = drive_of(operation.path);
            break;
        }
    }
    for (const Operation& operation : recording_.operations) {
        if ((operation.kind == Kind::open || operation.kind == Kind::create) && operation.result) {
            const std::optional<VolumeFile> file =
                file_at("/" + std::string(recording::device_file_name(operation.path)));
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

std::optional<VolumeFile> ReplayVolume::file_at(std::string_view path) const {
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    path.remove_prefix(1);
    for (std::size_t i = 0; i < kVolumeFileNames.size(); ++i) {
        if (path == kVolumeFileNames[i]) {
            return static_cast<VolumeFile>(i);
        }
    }
    return std::nullopt;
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

std::uint64_t ReplayVolume::size_of(VolumeFile file) const {
    if (file == VolumeFile::command) {
        return command_size_;
    }
    return sizes_.at(file);
}

int ReplayVolume::getattr(std::string_view path, VolumeEntry& entry) {
    log_.request(0);
    entry = VolumeEntry{};
    if (diverged()) {
        return -EIO;
    }
    if (path == kRoot) {
        entry.directory = true;
        entry.writable = true;
        return 0;
    }
    const std::optional<VolumeFile> file = file_at(path);
    if (!file) {
        return -ENOENT;
    }
    pass_late_close(0);
    absent_.reset();
    const Operation* operation = pending();
    if (operation != nullptr && operation->kind == Kind::open && !operation->result &&
        file_at("/" + std::string(recording::device_file_name(operation->path))) == file &&
        error_of(*operation) == -ENOENT) {
        played();
        absent_ = file;  // a directory search that follows must not find it either
        return -ENOENT;
    }
    entry.writable = *file == VolumeFile::command;
    entry.size = size_of(*file);
    return 0;
}

int ReplayVolume::readdir(std::string_view path, std::vector<std::string>& names) {
    log_.request(0);
    if (diverged()) {
        return -EIO;
    }
    if (path != kRoot) {
        return -ENOTDIR;
    }
    const Operation* operation = pending();
    std::optional<VolumeFile> failing;
    if (operation != nullptr && operation->kind == Kind::open && !operation->result) {
        failing = file_at("/" + std::string(recording::device_file_name(operation->path)));
    }
    names = {".", ".."};
    for (std::size_t i = 0; i < kVolumeFileNames.size(); ++i) {
        const auto file = static_cast<VolumeFile>(i);
        if (file != absent_ && file != failing) {
            names.emplace_back(kVolumeFileNames[i]);
        }
    }
    return 0;
}

int ReplayVolume::open(std::string_view path, int flags, std::uint64_t& handle) {
    log_.request(0);
    if (diverged()) {
        return -EIO;
    }
    absent_.reset();
    pass_late_close(0);
    const bool writing = opens_for_writing(flags);
    const std::optional<VolumeFile> file = file_at(path);
    const Operation* operation = pending();
    const Kind kind = writing ? Kind::create : Kind::open;
    const std::string came = std::string(writing ? "create of " : "open of ") +
                             (file ? std::string(name_of(*file)) : std::string("another file"));
    if (!file || operation == nullptr || operation->kind != kind ||
        file_at("/" + std::string(recording::device_file_name(operation->path))) != file) {
        return diverge(came);
    }
    played();
    if (!operation->result) {
        return error_of(*operation);
    }
    Handle opened;
    opened.file = *file;
    opened.writable = writing;
    opened.number = operation->file;
    if (*file == VolumeFile::command && writing && (flags & O_TRUNC) != 0) {
        command_size_ = 0;
    }
    handle = next_handle_++;
    handles_.emplace(handle, opened);
    return 0;
}

int ReplayVolume::serve(const ServedRead& read, std::uint64_t offset, std::uint8_t* buffer,
                        std::uint32_t size) const {
    const Operation& operation = *read.operation;
    std::fill_n(buffer, size, std::uint8_t{0});
    const std::uint64_t start = operation.offset;
    const std::uint64_t end = start + operation.count;
    const std::uint64_t from = std::max<std::uint64_t>(start, offset);
    const std::uint64_t to = std::min<std::uint64_t>(end, offset + size);
    if (from < to) {
        std::copy_n(operation.data.begin() + static_cast<std::ptrdiff_t>(from - start), to - from,
                    buffer + (from - offset));
    }
    if (operation.count == operation.length) {
        return static_cast<int>(size);
    }
    // A short recorded read: the file ended there.
    return offset >= end ? 0 : static_cast<int>(std::min<std::uint64_t>(size, end - offset));
}

int ReplayVolume::read(std::uint64_t handle, std::uint64_t offset, std::uint8_t* buffer,
                       std::uint32_t size) {
    log_.request(0);
    if (diverged()) {
        return -EIO;
    }
    const auto found = handles_.find(handle);
    if (found == handles_.end()) {
        return -EBADF;
    }
    const Handle& open_file = found->second;
    const std::string came = "read of " + std::to_string(size) + " bytes at " +
                             std::to_string(offset) + " of " + std::string(name_of(open_file.file));
    if (serving_ && serving_->handle == handle) {
        const Operation& served = *serving_->operation;
        const std::uint64_t recorded_end = std::uint64_t{served.offset} + served.count;
        const std::uint64_t asked_end = std::uint64_t{served.offset} + served.length;
        if (served.count < served.length && offset >= recorded_end && offset < asked_end) {
            serving_.reset();  // the platform's read loop meets the end of the file
            return 0;
        }
    }
    pass_late_close(handle);
    const Operation* operation = pending();
    if (operation != nullptr && operation->kind == Kind::read &&
        operation->file == open_file.number && offset <= operation->offset &&
        operation->offset < offset + size) {
        played();
        if (!operation->result) {
            serving_.reset();
            return error_of(*operation);
        }
        serving_ = ServedRead{handle, offset, operation};
        return serve(*serving_, offset, buffer, size);
    }
    if (serving_ && serving_->handle == handle && offset > serving_->first_request &&
        offset < std::uint64_t{serving_->operation->offset} + serving_->operation->length) {
        return serve(*serving_, offset, buffer, size);  // the rest of one long read
    }
    return diverge(came);
}

int ReplayVolume::write(std::uint64_t handle, std::uint64_t offset, const std::uint8_t* data,
                        std::uint32_t size) {
    log_.request(0);
    if (diverged()) {
        return -EIO;
    }
    const auto found = handles_.find(handle);
    if (found == handles_.end() || !found->second.writable) {
        return -EBADF;
    }
    Handle& open_file = found->second;
    const std::string came = "write of " + std::to_string(size) + " bytes to " +
                             std::string(name_of(open_file.file)) + " (" +
                             recording::hex_text(data, size, kShownBytes) + ")";
    pass_late_close(handle);
    const Operation* operation = pending();
    if (operation == nullptr || operation->kind != Kind::write ||
        operation->file != open_file.number) {
        return diverge(came);
    }
    const std::uint64_t at = open_file.write_base + open_file.write_matched;
    const std::uint64_t left = operation->length - open_file.write_matched;
    if (offset != at || size > left) {
        return diverge(came + " at " + std::to_string(offset));
    }
    const auto recorded =
        operation->data.begin() + static_cast<std::ptrdiff_t>(open_file.write_matched);
    const auto differs = std::mismatch(data, data + size, recorded);
    if (differs.first != data + size) {
        const std::size_t byte =
            static_cast<std::size_t>(differs.first - data) + open_file.write_matched;
        return diverge(came + ", byte " + std::to_string(byte) + " is " +
                       recording::hex_text(&*differs.first, 1) + ", recorded " +
                       recording::hex_text(&*differs.second, 1));
    }
    open_file.write_matched += size;
    if (!operation->result) {
        open_file.write_matched = 0;
        played();
        return error_of(*operation);
    }
    if (open_file.write_matched < operation->length) {
        return static_cast<int>(size);  // the rest of it comes in the next request
    }
    open_file.write_matched = 0;
    open_file.write_base += operation->count;
    if (open_file.file == VolumeFile::command) {
        command_size_ = std::max(command_size_, open_file.write_base);
    }
    played();
    const std::uint32_t short_by = operation->length - operation->count;
    return static_cast<int>(size > short_by ? size - short_by : 0);
}

int ReplayVolume::truncate(std::string_view path, std::optional<std::uint64_t> handle,
                           std::uint64_t size) {
    log_.request(0);
    if (diverged()) {
        return -EIO;
    }
    if (handle) {
        const auto found = handles_.find(*handle);
        return found != handles_.end() && found->second.writable && size == 0 ? 0 : -EBADF;
    }
    return file_at(path) == VolumeFile::command && size == 0 ? 0 : -EACCES;
}

int ReplayVolume::flush(std::uint64_t handle) {
    log_.request(0);
    if (diverged()) {
        return -EIO;
    }
    const auto found = handles_.find(handle);
    if (found == handles_.end()) {
        return -EBADF;
    }
    Handle& open_file = found->second;
    if (open_file.closed) {
        return 0;  // a second flush (a duplicated descriptor, the close after a sync)
    }
    pass_late_close(handle);
    const Operation* operation = pending();
    if (open_file.write_matched != 0 || operation == nullptr || operation->kind != Kind::close ||
        operation->file != open_file.number) {
        return diverge("close of " + std::string(name_of(open_file.file)));
    }
    played();
    open_file.closed = true;
    if (serving_ && serving_->handle == handle) {
        serving_.reset();
    }
    return operation->result ? 0 : error_of(*operation);
}

int ReplayVolume::release(std::uint64_t handle) {
    log_.request(0);
    if (serving_ && serving_->handle == handle) {
        serving_.reset();
    }
    handles_.erase(handle);
    return 0;
}

int ReplayVolume::accept(std::string_view path) {
    log_.request(0);
    if (diverged()) {
        return -EIO;
    }
    return path == kRoot || file_at(path) ? 0 : -ENOENT;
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
