// The record layer: every device operation forwarded to the wrapped platform and written down.
#include "platform/recording_platform.h"

#include <cstring>

namespace cartflash {

using recording::Kind;
using recording::Operation;

// Each device call goes to the wrapped platform, and its outcome fills a numbered Operation that
// put() turns into one line for the sink. Calls that record an error number clear the system's
// error first, then forward, then read it through error_after(). The map of open files links a
// handle to the recording's own file number and to a tracked position, which record_open() starts,
// seek() and read() move and close() drops. The first line that cannot be written ends the
// recording but not the program: calls are still forwarded.
RecordingPlatform::RecordingPlatform(Platform& inner, RecordSink& sink, RecordClock& clock,
                                     SystemError errors)
    : inner_(inner), sink_(sink), clock_(clock), errors_(errors) {}

Operation RecordingPlatform::next(Kind kind) {
    Operation operation;
    operation.kind = kind;
    // The first operation is number 1, and the count goes on rising even after the sink has
    // failed.
    operation.number = ++operations_;
    return operation;
}

void RecordingPlatform::put(const Operation& operation) {
    // After one failure no later line is tried, so the recording breaks off there instead of going
    // on with a gap.
    if (ok_ && !sink_.write_line(recording::operation_line(operation))) {
        ok_ = false;  // the program goes on; the caller says that the recording is incomplete
    }
}

void RecordingPlatform::clear_error() const {
    if (errors_.clear != nullptr) {
        errors_.clear();
    }
}

// A call that worked gives 0 whatever number the system still holds, and so does a layer built
// without an error function.
std::uint32_t RecordingPlatform::error_after(bool worked) const {
    if (worked || errors_.last == nullptr) {
        return 0;
    }
    return static_cast<std::uint32_t>(errors_.last());
}

// 0 stands for a handle that record_open() has not noted or that is already closed; noted files
// count from 1.
std::uint32_t RecordingPlatform::number_of(FileHandle file) const {
    const auto found = files_.find(file);
    return found == files_.end() ? 0 : found->second.number;
}

// Takes no operation number, and is skipped once a line has failed, so an exit line means that the
// lines before it were written.
void RecordingPlatform::record_exit(int status) {
    if (ok_ && !sink_.write_line(recording::exit_line(status, clock_.now_us()))) {
        ok_ = false;
    }
}

std::uint32_t RecordingPlatform::present_drives() {
    Operation operation = next(Kind::drives);
    operation.mask = inner_.present_drives();
    // Read after the forwarded call returns, so the time marks the end of the operation;
    // sleep_ms() is the exception.
    operation.time_us = clock_.now_us();
    put(operation);
    return operation.mask;
}

bool RecordingPlatform::is_removable(char letter) {
    const bool removable = inner_.is_removable(letter);
    if (letter >= 'A' && letter <= 'Z') {  // the scan asks for letters; anything else is no drive
        Operation operation = next(Kind::removable);
        operation.time_us = clock_.now_us();
        operation.drive = letter;
        operation.result = removable;
        put(operation);
    }
    return removable;
}

FileHandle RecordingPlatform::record_open(Kind kind, const char* path, FileHandle opened) {
    Operation operation = next(kind);
    operation.time_us = clock_.now_us();
    operation.result = opened != kNoFile;
    operation.error = error_after(operation.result);
    operation.path = path != nullptr ? path : "";
    if (operation.result) {
        operation.file = ++files_opened_;
        // A handle value may come back after a close; the assignment then gives it the new file's
        // number and position 0.
        files_[opened] = OpenFile{operation.file, 0};
    }
    put(operation);
    return opened;
}

FileHandle RecordingPlatform::open_for_reading(const char* path) {
    // Cleared before the argument below makes the open, so that a number read after a failure does
    // not stem from an earlier call.
    clear_error();
    return record_open(Kind::open, path, inner_.open_for_reading(path));
}

FileHandle RecordingPlatform::create_for_writing(const char* path) {
    clear_error();
    return record_open(Kind::create, path, inner_.create_for_writing(path));
}

bool RecordingPlatform::seek(FileHandle file, std::uint32_t offset) {
    Operation operation = next(Kind::seek);
    operation.result = inner_.seek(file, offset);
    operation.time_us = clock_.now_us();
    operation.file = number_of(file);
    operation.offset = offset;
    const auto found = files_.find(file);
    if (operation.result && found != files_.end()) {
        found->second.position = offset;
    }
    put(operation);
    return operation.result;
}

bool RecordingPlatform::read(FileHandle file, void* buffer, std::uint32_t length,
                             std::uint32_t& count) {
    clear_error();
    Operation operation = next(Kind::read);
    operation.result = inner_.read(file, buffer, length, count);
    operation.time_us = clock_.now_us();
    operation.error = error_after(operation.result);
    operation.file = number_of(file);
    operation.length = length;
    operation.count = operation.result ? count : 0;
    const auto found = files_.find(file);
    if (found != files_.end()) {
        // The offset is the position before the read: after a seek to 512, a read of 1024 bytes
        // that returns 100 is recorded with offset 512 and count 100, and the next one starts at
        // 612.
        operation.offset = found->second.position;
        found->second.position += operation.count;
    }
    if (buffer != nullptr && operation.count <= length) {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        operation.data.assign(bytes, bytes + operation.count);
    } else {
        operation.count = 0;
    }
    put(operation);
    return operation.result;
}

bool RecordingPlatform::write(FileHandle file, const void* data, std::uint32_t length,
                              std::uint32_t& count) {
    clear_error();
    Operation operation = next(Kind::write);
    operation.result = inner_.write(file, data, length, count);
    operation.time_us = clock_.now_us();
    operation.error = error_after(operation.result);
    operation.file = number_of(file);
    operation.length = data != nullptr ? length : 0;
    operation.count = operation.result ? std::min(count, operation.length) : 0;
    if (data != nullptr) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // Keeps the bytes asked for even when fewer were written: 512 asked and 200 taken gives
        // count 200 with 512 bytes of data.
        operation.data.assign(bytes, bytes + length);
    }
    put(operation);
    return operation.result;
}

bool RecordingPlatform::close(FileHandle file) {
    if (file == kNoFile) {
        return inner_.close(file);  // no file: nothing of the device is touched
    }
    clear_error();
    Operation operation = next(Kind::close);
    operation.result = inner_.close(file);
    operation.time_us = clock_.now_us();
    operation.error = error_after(operation.result);
    // Looked up before the erase below, after which it would be 0. The entry goes even when the
    // close failed.
    operation.file = number_of(file);
    files_.erase(file);
    put(operation);
    return operation.result;
}

LockOutcome RecordingPlatform::lock_devices() {
    Operation operation = next(Kind::lock);
    const LockOutcome outcome = inner_.lock_devices();
    operation.time_us = clock_.now_us();
    operation.outcome = outcome == LockOutcome::taken  ? "taken"
                        : outcome == LockOutcome::busy ? "busy"
                                                       : "failed";
    put(operation);
    return outcome;
}

void RecordingPlatform::unlock_devices() {
    Operation operation = next(Kind::unlock);
    inner_.unlock_devices();
    operation.time_us = clock_.now_us();
    put(operation);
}

void RecordingPlatform::write_console(std::string_view text, TextColour colour) {
    inner_.write_console(text, colour);
}

int RecordingPlatform::prompt_for_key(std::string_view prompt) {
    return inner_.prompt_for_key(prompt);
}

std::optional<std::string> RecordingPlatform::environment_variable(const char* name) {
    return inner_.environment_variable(name);
}

// A wait is noted, not timed: the replay does not wait for it.
void RecordingPlatform::sleep_ms(std::uint32_t milliseconds) {
    Operation operation = next(Kind::sleep);
    operation.time_us = clock_.now_us();
    operation.ms = milliseconds;
    // Written before the wait, so the line is there even if the program is ended while it sleeps.
    put(operation);
    inner_.sleep_ms(milliseconds);
}

}  // namespace cartflash
