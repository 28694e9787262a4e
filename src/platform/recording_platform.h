// The record layer: a Platform that wraps another one and writes down every operation on the
// device's files that passes through it (recording/recording.h says how), for --record.
//
// It forwards every call unchanged and records, in order: the drive scan's results, each open,
// create, seek, read (where, how much, the bytes returned), write (the bytes), close, the
// device lock's outcome and the program's waits, each with its result, the system's error
// number after a failure, and the time on a monotonic clock. Console text, the environment and
// the host's own files are not device operations and stay out: the program's own paths never
// pass through the platform.
//
// It knows nothing of any OS: the lines go to a RecordSink it is given, the time comes from a
// RecordClock, and the error number from the function it is given.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "platform/platform.h"
#include "recording/recording.h"

namespace cartflash {

// Where a recording's lines go.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    // Writes `line` and a line end, at once (a recording cut short by a crash keeps everything
    // before it). Failure: false (disk full, file gone).
    virtual bool write_line(std::string_view line) = 0;
};

// The recording's clock: microseconds, never going back.
class RecordClock {
public:
    virtual ~RecordClock() = default;
    virtual std::uint64_t now_us() = 0;
};

// The system's error number of the last failed call, and its clearing before a call.
struct SystemError {
    int (*last)() = nullptr;
    void (*clear)() = nullptr;
};

class RecordingPlatform final : public Platform {
public:
    // `inner`, `sink` and `clock` must outlive it. The header line is the caller's.
    RecordingPlatform(Platform& inner, RecordSink& sink, RecordClock& clock, SystemError errors);

    // The last line: the program's exit status.
    void record_exit(int status);

    // Whether every line so far was written.
    bool ok() const { return ok_; }

    std::uint32_t present_drives() override;
    bool is_removable(char letter) override;
    // A name, not a device operation: forwarded and not recorded (a replay takes the letter
    // from the paths).
    std::optional<char> drive_letter_of(const std::string& given) override {
        return inner_.drive_letter_of(given);
    }
    FileHandle open_for_reading(const char* path) override;
    bool seek(FileHandle file, std::uint32_t offset) override;
    bool read(FileHandle file, void* buffer, std::uint32_t length, std::uint32_t& count) override;
    FileHandle create_for_writing(const char* path) override;
    bool write(FileHandle file, const void* data, std::uint32_t length,
               std::uint32_t& count) override;
    bool close(FileHandle file) override;
    LockOutcome lock_devices() override;
    void unlock_devices() override;
    void write_console(std::string_view text, TextColour colour) override;
    int prompt_for_key(std::string_view prompt) override;
    std::optional<std::string> environment_variable(const char* name) override;
    void sleep_ms(std::uint32_t milliseconds) override;

private:
    struct OpenFile {
        std::uint32_t number = 0;    // the recording's number for it
        std::uint32_t position = 0;  // where the next read starts, as the platform keeps it
    };

    recording::Operation next(recording::Kind kind);
    void put(const recording::Operation& operation);
    void clear_error() const;
    std::uint32_t error_after(bool worked) const;
    FileHandle record_open(recording::Kind kind, const char* path, FileHandle opened);
    std::uint32_t number_of(FileHandle file) const;

    Platform& inner_;
    RecordSink& sink_;
    RecordClock& clock_;
    SystemError errors_;
    std::uint64_t operations_ = 0;
    std::uint32_t files_opened_ = 0;
    std::map<FileHandle, OpenFile> files_;
    bool ok_ = true;
};

}  // namespace cartflash
