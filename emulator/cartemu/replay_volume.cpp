// A recording served back as the device's volume: the file-system requests, each answered
// with what the recording holds next (replay_matching.cpp picks that operation).
#include "emulator/cartemu/replay_volume.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace cartflash::emulator {

namespace {

using recording::Kind;
using recording::Operation;

constexpr std::string_view kRoot = "/";
constexpr std::size_t kShownBytes = 16;

bool opens_for_writing(int flags) {
    // The access mode is a value of two bits, not a set of flags, so it is masked out and compared
    // whole.
    const int access = flags & O_ACCMODE;
    return access == O_WRONLY || access == O_RDWR;
}

// Relies on VolumeFile and kVolumeFileNames keeping the same order; readdir() makes the reverse
// cast and needs it too.
std::string_view name_of(VolumeFile file) {
    return kVolumeFileNames[static_cast<std::size_t>(file)];
}

}  // namespace

// The command file's size follows the writes replayed so far. The other two sizes were fixed by
// the constructor, which always enters both, so at() finds them.
std::uint64_t ReplayVolume::size_of(VolumeFile file) const {
    if (file == VolumeFile::command) {
        return command_size_;
    }
    return sizes_.at(file);
}

// Attribute requests have no recorded counterpart, so they are answered from the sizes known here
// and cannot diverge. One recorded operation can be used up here: an open that failed because the
// file was missing.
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
    const std::optional<VolumeFile> file = volume_file_at(path);
    if (!file) {
        return -ENOENT;
    }
    pass_late_close(0);
    absent_.reset();
    // When a lookup fails, the system gives up before it sends an open, so the recorded failed
    // open must be played now or it would stay pending and make the next request diverge. Other
    // recorded errors, such as EACCES, are left for open() to return.
    const Operation* operation = pending();
    if (operation != nullptr && operation->kind == Kind::open && !operation->result &&
        volume_file_at("/" + std::string(recording::device_file_name(operation->path))) == file &&
        error_of(*operation) == -ENOENT) {
        played();
        absent_ = file;  // a directory search that follows must not find it either
        return -ENOENT;
    }
    entry.writable = *file == VolumeFile::command;
    entry.size = size_of(*file);
    return 0;
}

// Lists the root without playing anything. A file is left out when getattr() has just reported it
// missing, or when the next recorded operation is an open of it that failed; that open stays
// pending. An empty optional equals no file, so it hides none.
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
        failing = volume_file_at("/" + std::string(recording::device_file_name(operation->path)));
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

// Plays the next recorded open or create if it names the same file. The access mode alone picks
// the kind: O_WRONLY and O_RDWR count as a create, with or without O_CREAT. On a recorded failure
// no handle is made and `handle` is left as it was.
int ReplayVolume::open(std::string_view path, int flags, std::uint64_t& handle) {
    log_.request(0);
    if (diverged()) {
        return -EIO;
    }
    absent_.reset();
    pass_late_close(0);
    const bool writing = opens_for_writing(flags);
    const std::optional<VolumeFile> file = volume_file_at(path);
    const Operation* operation = pending();
    const Kind kind = writing ? Kind::create : Kind::open;
    const std::string came = std::string(writing ? "create of " : "open of ") +
                             (file ? std::string(name_of(*file)) : std::string("another file"));
    if (!file || operation == nullptr || operation->kind != kind ||
        volume_file_at("/" + std::string(recording::device_file_name(operation->path))) != file) {
        return diverge(came);
    }
    played();
    if (!operation->result) {
        return error_of(*operation);
    }
    Handle opened;
    opened.file = *file;
    opened.writable = writing;
    // The recording's own number for the open file; read(), write() and flush() compare it with
    // the pending operation to tell two opens of one file apart.
    opened.number = operation->file;
    if (*file == VolumeFile::command && writing && (flags & O_TRUNC) != 0) {
        command_size_ = 0;
    }
    handle = next_handle_++;
    handles_.emplace(handle, opened);
    return 0;
}

// Fills one request from a recorded read whose range may only partly overlap it; bytes outside the
// recorded data are zero. Example: 100 bytes recorded at 1000, asked for 4096 at 512: the data
// lands at buffer + 488 and 4096 is returned. Had only 40 of the 100 come, the file would end at
// 1040 and the result would be 528.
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
    // After a short recorded read, a request for the missing part gets end of file without playing
    // anything. Example: 512 bytes asked at 0 and 100 recorded: a request at 100 to 511 returns 0.
    // Matched against the next operation instead, it could diverge.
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
    // The request may start before the recorded offset but not after it: 4096 bytes at 0 match a
    // read recorded at 512. The pending operation is tried before the rest of the last read, so a
    // new recorded read wins.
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
    // Only a later offset than the first request counts as the rest. The same offset again is a
    // new read and needs a recorded operation of its own.
    if (serving_ && serving_->handle == handle && offset > serving_->first_request &&
        offset < std::uint64_t{serving_->operation->offset} + serving_->operation->length) {
        return serve(*serving_, offset, buffer, size);  // the rest of one long read
    }
    return diverge(came);
}

// Checks the program's bytes against the recorded write. One recorded write may arrive as several
// requests, in order and without gaps: for 8192 recorded bytes, 4096 at write_base leave the
// operation pending and 4096 more complete it. A request reaching past its end diverges.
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
        // Counted from the start of the recorded write, not of this request: a difference at index
        // 10 after 4096 matched bytes is byte 4106.
        const std::size_t byte =
            static_cast<std::size_t>(differs.first - data) + open_file.write_matched;
        return diverge(came + ", byte " + std::to_string(byte) + " is " +
                       recording::hex_text(&*differs.first, 1) + ", recorded " +
                       recording::hex_text(&*differs.second, 1));
    }
    open_file.write_matched += size;
    // A recorded failure is returned at the first matching request, even if it carries only part
    // of the data. write_base stays, so a retry is expected at the same offset.
    if (!operation->result) {
        open_file.write_matched = 0;
        played();
        return error_of(*operation);
    }
    if (open_file.write_matched < operation->length) {
        return static_cast<int>(size);  // the rest of it comes in the next request
    }
    open_file.write_matched = 0;
    // Advances by what the device took, not by what was asked, so after a short write the next
    // request must start where that one stopped.
    open_file.write_base += operation->count;
    if (open_file.file == VolumeFile::command) {
        command_size_ = std::max(command_size_, open_file.write_base);
    }
    played();
    // The shortfall is taken off the last request: 512 asked and 500 recorded gives 500. The test
    // keeps the unsigned subtraction from wrapping.
    const std::uint32_t short_by = operation->length - operation->count;
    return static_cast<int>(size > short_by ? size - short_by : 0);
}

// A recording has no truncate operation, so nothing is played. Only emptying is accepted, through
// a writable handle or on the command file's path.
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
    return volume_file_at(path) == VolumeFile::command && size == 0 ? 0 : -EACCES;
}

// Plays the recorded close, since flush is the request whose result the program's close() sees. A
// close in the middle of a recorded write diverges.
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
    // pass_late_close() sets this too, so the flush of a file whose close was passed over also
    // ends here.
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

// Plays nothing and works after a divergence too, so handles are still dropped then.
int ReplayVolume::release(std::uint64_t handle) {
    log_.request(0);
    if (serving_ && serving_->handle == handle) {
        serving_.reset();
    }
    handles_.erase(handle);
    return 0;
}

// Succeeds for the root and the three device files and changes nothing.
int ReplayVolume::accept(std::string_view path) {
    log_.request(0);
    if (diverged()) {
        return -EIO;
    }
    return path == kRoot || volume_file_at(path) ? 0 : -ENOENT;
}

}  // namespace cartflash::emulator
