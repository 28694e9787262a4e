// A whole run of a program recorded for --record FILE: the file created, the header written,
// the record layer made the process's platform for as long as the recording lives, and the
// exit status written last.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/recording_platform.h"

namespace cartflash {

// The command line as the header keeps it: the program's name alone for argv[0], and of every
// argument that holds a host path (a '/' or '\' in it, or in the value of --option=VALUE) only
// the part after its last separator, so that no folder of the host (nor a user's name in it)
// goes in. A drive as "E:\" stays "E:".
std::vector<std::string> recorded_command_line(std::span<const char* const> argv);

// Microseconds of the steady clock, counted from the construction.
class SteadyRecordClock final : public RecordClock {
public:
    SteadyRecordClock();
    std::uint64_t now_us() override;

private:
    std::int64_t start_us_;
};

class SessionRecording {
public:
    // Creates the recording at `path`, writes its header and puts the record layer over the
    // process's platform. Failure: nullptr, with `error` one line naming the file.
    static std::unique_ptr<SessionRecording> start(const std::string& path,
                                                   std::string_view program,
                                                   std::string_view version,
                                                   std::span<const char* const> argv,
                                                   std::string& error);

    // Writes the exit status. Result: empty, or one line saying that the recording is
    // incomplete (a line could not be written).
    std::string finish(int status);

    SessionRecording(std::unique_ptr<RecordSink> sink, std::string path);
    SessionRecording(const SessionRecording&) = delete;
    SessionRecording& operator=(const SessionRecording&) = delete;

private:
    std::string path_;
    std::unique_ptr<RecordSink> sink_;
    SteadyRecordClock clock_;
    RecordingPlatform recorder_;
    ScopedPlatform in_use_;
};

// `text` with every byte outside printable ASCII shown as '?', for messages that quote a
// user's path.
std::string printable(std::string_view text);

}  // namespace cartflash
