// The file operations of the emulated device's volume, over the device model.
#include "emulator/cartemu/device_volume.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "emulator/cartemu/state_file.h"

namespace cartflash::emulator {

namespace {

// Turns operations on a small flat directory into commands for the device model and answers built
// from its state. An open command file works on a private copy of the bytes; writes change that
// copy, and the flush at close hands all of it to the model in one go, then saves what has to
// outlast the mount. Status and dump reads ask the model at the moment of the read. Whether the
// files exist at all depends on present(), which the operations consult because a reboot or a
// power cut takes the device away. Each file operation also creates a Request first, which times
// it for the log.
constexpr std::string_view kRoot = "/";

std::string_view mode_name(Mode mode) {
    return mode == Mode::application ? "application" : "bootloader";
}

// The access mode is a value to compare after masking, not a set of bits: on Linux O_WRONLY is 1
// and O_RDWR is 2, so testing for the O_WRONLY bit alone would miss files opened for both.
bool opens_for_writing(int flags) {
    const int access = flags & O_ACCMODE;
    return access == O_WRONLY || access == O_RDWR;
}

}  // namespace

DeviceVolume::Request::Request(DeviceVolume& volume)
    : volume_(volume), started_us_(volume.clock_.now_us()) {}

// Logging in the destructor covers every return path, the error returns included, as long as the
// Request is the first local of the operation.
DeviceVolume::Request::~Request() {
    volume_.log_.request(elapsed_us());
}

std::uint64_t DeviceVolume::Request::elapsed_us() const {
    return volume_.clock_.now_us() - started_us_;
}

// saved_ starts as the state the model already has, so a send that changes nothing causes no write
// of the state file.
DeviceVolume::DeviceVolume(DeviceModel& model, VolumeClock& clock, VolumeLog& log,
                           std::string state_path, std::string save_path)
    : model_(model),
      clock_(clock),
      log_(log),
      state_path_(std::move(state_path)),
      saved_(model.persistent_state()),
      save_path_(std::move(save_path)) {
    was_present_ = model_.present(now_ms());
}

// Answers whether the device is there and logs a change since the last call. Nothing watches the
// clock in between, so a line bears the time the change was noticed: a device back at 1500 ms but
// first asked about at 2300 ms is logged as back at 2300 ms.
bool DeviceVolume::present() {
    const bool now_present = model_.present(now_ms());
    if (now_present != was_present_) {
        was_present_ = now_present;
        const std::uint64_t now = clock_.now_us();
        if (now_present) {
            log_.line(now, "back",
                      "mode=" + std::string(mode_name(model_.mode(now_ms()))) +
                          " identity=" + model_.identity(now_ms()));
        } else {
            log_.line(now, "gone", model_.powered() ? "reason=reboot" : "reason=power-lost");
        }
    }
    return now_present;
}

// The index of the matching name becomes the enum value, so kVolumeFileNames must keep the order
// of VolumeFile. The match is exact and case-sensitive; the root leaves an empty name after its
// slash and yields nothing.
std::optional<VolumeFile> volume_file_at(std::string_view path) {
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

// For the command file this is the size last sent or set by path. Bytes written to a handle that
// is still open do not count until its flush.
std::uint64_t DeviceVolume::size_of(VolumeFile file) {
    switch (file) {
        case VolumeFile::command:
            return command_file_.size();
        case VolumeFile::status:
            return kStatusFileSize;
        case VolumeFile::dump:
            return model_.dump_size();
    }
    return 0;
}

int DeviceVolume::getattr(std::string_view path, VolumeEntry& entry) {
    const Request request(*this);
    entry = VolumeEntry{};
    // The root is answered before present() is asked, so the mount point itself stays reachable
    // while the device is away and only its files disappear.
    if (path == kRoot) {
        entry.directory = true;
        entry.writable = true;
        return 0;
    }
    const std::optional<VolumeFile> file = volume_file_at(path);
    if (!file || !present()) {
        return -ENOENT;
    }
    entry.writable = *file == VolumeFile::command;
    entry.size = size_of(*file);
    return 0;
}

int DeviceVolume::readdir(std::string_view path, std::vector<std::string>& names) {
    const Request request(*this);
    if (path != kRoot) {
        return -ENOTDIR;
    }
    names = {".", ".."};
    // While the device is away the listing succeeds with just the two dot entries.
    if (present()) {
        names.insert(names.end(), kVolumeFileNames.begin(), kVolumeFileNames.end());
    }
    return 0;
}

int DeviceVolume::open(std::string_view path, int flags, std::uint64_t& handle) {
    const Request request(*this);
    const std::optional<VolumeFile> file = volume_file_at(path);
    // Presence is checked before the name, so during a reboot even an attempt to create a foreign
    // file gets ENOENT rather than EACCES.
    if (!present()) {
        return -ENOENT;
    }
    if (!file) {
        // The device's drive holds its three files and takes no others.
        return (flags & O_CREAT) != 0 ? -EACCES : -ENOENT;
    }
    const bool writing = opens_for_writing(flags);
    if (writing && *file != VolumeFile::command) {
        return -EACCES;
    }
    Handle opened;
    opened.file = *file;
    opened.writable = writing;
    // Without O_TRUNC the handle starts from the current command file. If that holds 1024 bytes
    // and the host rewrites the first 512, the flush sends all 1024, the old second half included.
    if (*file == VolumeFile::command) {
        if ((flags & O_TRUNC) != 0 && writing) {
            opened.changed = true;  // an emptied command file is a change, even unwritten
        } else {
            opened.bytes = command_file_;
        }
    }
    // Numbers are not taken back at release, so a late call with a released handle finds nothing
    // and gets EBADF instead of reaching a newer open file.
    handle = next_handle_++;
    handles_.emplace(handle, std::move(opened));
    return 0;
}

int DeviceVolume::read(std::uint64_t handle, std::uint64_t offset, std::uint8_t* buffer,
                       std::uint32_t size) {
    const Request request(*this);
    const auto found = handles_.find(handle);
    if (found == handles_.end()) {
        return -EBADF;
    }
    if (!present()) {
        return -EIO;  // the device went away under an open file
    }
    std::uint32_t got = 0;
    if (found->second.file == VolumeFile::dump) {
        // The dump file is read where it is asked for: an SFC bus half is 8 MiB.
        got = model_.read_dump(offset, {buffer, size});
    } else {
        const std::vector<std::uint8_t> contents = found->second.file == VolumeFile::command
                                                       ? found->second.bytes
                                                       : model_.status_file(now_ms());
        // The test keeps the unsigned subtraction below from wrapping and the copy inside the
        // contents. With 512 bytes of contents, a read of 4096 at offset 500 gets 12 bytes, and
        // one at offset 512 gets 0, which means end of file.
        if (offset < contents.size()) {
            got =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(size, contents.size() - offset));
            std::copy_n(contents.begin() + static_cast<std::ptrdiff_t>(offset), got, buffer);
        }
    }
    if (found->second.file != VolumeFile::command) {
        log_.read(request.started_us(), kVolumeFileNames[static_cast<int>(found->second.file)],
                  offset, size, got, request.elapsed_us());
    }
    return static_cast<int>(got);
}

int DeviceVolume::write(std::uint64_t handle, std::uint64_t offset, const std::uint8_t* data,
                        std::uint32_t size) {
    const Request request(*this);
    const auto found = handles_.find(handle);
    if (found == handles_.end() || !found->second.writable) {
        return -EBADF;
    }
    if (!present()) {
        return -EIO;
    }
    // A command file holds a few packets; far more is no host of this device.
    constexpr std::uint64_t kLargestCommandFile = 1024 * kPacketSize;
    // With packets of 512 bytes the limit is 524288 bytes; a write that ends exactly there is
    // still accepted.
    if (offset + size > kLargestCommandFile) {
        return -EFBIG;
    }
    Handle& open_file = found->second;
    // A gap before the offset is filled with zeros: 512 bytes written at offset 512 of an empty
    // copy make 1024 bytes, the first half zero. The copy does not shrink when a write ends before
    // its end.
    if (open_file.bytes.size() < offset + size) {
        open_file.bytes.resize(offset + size, 0);
    }
    std::copy_n(data, size, open_file.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    open_file.changed = true;
    ++open_file.writes;
    log_.write_request(size);
    return static_cast<int>(size);
}

// With a handle, the private copy is resized and marked changed, so the next flush sends it. By
// path, the stored command file is resized at once but nothing is sent; handles already open keep
// their own copies.
int DeviceVolume::truncate(std::string_view path, std::optional<std::uint64_t> handle,
                           std::uint64_t size) {
    const Request request(*this);
    if (!present()) {
        return -ENOENT;
    }
    if (handle) {
        const auto found = handles_.find(*handle);
        if (found == handles_.end() || !found->second.writable) {
            return -EBADF;
        }
        found->second.bytes.resize(size, 0);
        found->second.changed = true;
        return 0;
    }
    const std::optional<VolumeFile> file = volume_file_at(path);
    if (!file) {
        return -ENOENT;
    }
    if (*file != VolumeFile::command) {
        return -EACCES;
    }
    command_file_.resize(size, 0);
    return 0;
}

// Commands run here and not in release because FUSE passes the result of flush on to the host's
// close(), while an error from release would be lost.
int DeviceVolume::flush(std::uint64_t handle) {
    const Request request(*this);
    const auto found = handles_.find(handle);
    if (found == handles_.end()) {
        return -EBADF;
    }
    if (!found->second.changed) {
        return 0;  // a reading handle, or one flushed already (a second close of a dup)
    }
    return run_commands(found->second, request);
}

int DeviceVolume::run_commands(Handle& handle, const Request& request) {
    // Both marks are cleared before anything can fail, so a failed send is not repeated by a
    // second flush of the same handle; only a new write or truncate makes it send again.
    handle.changed = false;
    const std::uint32_t writes = handle.writes;
    handle.writes = 0;
    if (!present()) {
        return -EIO;  // the device is not there to take it
    }
    // Counted after the presence check, so attempts while the device is away do not shift the
    // number that fail_flush refers to.
    ++sends_;
    if (faults.fail_flush == sends_) {
        log_.line(request.started_us(), "flush-failed",
                  "send=" + std::to_string(sends_) +
                      " bytes=" + std::to_string(handle.bytes.size()) + " reason=fail-flush");
        return -EIO;
    }
    command_file_ = handle.bytes;
    const std::vector<PacketEvent> events = model_.receive(command_file_, now_ms());
    // A failed save leaves a note in the log but does not fail the flush, since the commands have
    // already run. saved_ then still differs, so the next send tries again.
    if (!state_path_.empty() && saved_ != model_.persistent_state()) {
        save_state_now();
    }
    // Without a state file the battery RAM is written only at unmount.
    if (!state_path_.empty()) {
        keep_save_now();
    }
    log_.send(request.started_us(), static_cast<std::uint32_t>(command_file_.size()), writes,
              request.elapsed_us(), events);
    present();  // a reboot or a power cut shows in the log at the command that caused it
    return 0;
}

// Changes that were not flushed are dropped with the handle; an unknown handle is no error.
int DeviceVolume::release(std::uint64_t handle) {
    const Request request(*this);
    handles_.erase(handle);
    return 0;
}

int DeviceVolume::accept(std::string_view path) {
    const Request request(*this);
    if (path == kRoot) {
        return 0;
    }
    return volume_file_at(path) && present() ? 0 : -ENOENT;
}

// Writes without comparing against saved_, which is left to the caller; the call at unmount
// therefore writes even an unchanged state.
bool DeviceVolume::save_state_now() {
    if (state_path_.empty()) {
        return true;
    }
    std::string error;
    if (!save_state(state_path_, model_.persistent_state(), error)) {
        log_.line(clock_.now_us(), "note", "state file not saved: " + error);
        return false;
    }
    saved_ = model_.persistent_state();
    return true;
}

bool DeviceVolume::keep_save_now() {
    const EmulatedCartridge* cartridge = model_.cartridge();
    if (save_path_.empty() || cartridge == nullptr ||
        cartridge->save_writes() == kept_save_writes_) {
        return true;
    }
    std::string error;
    if (!replace_file(save_path_, cartridge->save(), error)) {
        log_.line(clock_.now_us(), "note", "save file not written: " + error);
        return false;
    }
    // Moves on only after the file was replaced, so a failed attempt is repeated at the next call
    // even if the RAM has not been written since.
    kept_save_writes_ = cartridge->save_writes();
    return true;
}

// The results of both saves are dropped because no request is left to report them to; each logs
// its own failure. One time value serves all the questions below, so that identity and mode
// describe the same moment. Power is asked about first, then rebooting, and the mode only when
// neither applies.
void DeviceVolume::unmounted() {
    save_state_now();
    keep_save_now();
    const std::uint64_t ms = now_ms();
    log_.summary(clock_.now_us(), model_.present(ms) ? model_.identity(ms) : "-",
                 !model_.powered()      ? "power-lost"
                 : model_.rebooting(ms) ? "rebooting"
                                        : mode_name(model_.mode(ms)));
}

}  // namespace cartflash::emulator
