// --record: the recording file, its header and its last line around a program's run.
#include "platform/session_recording.h"

#include <chrono>
#include <cstdio>

#include "platform/record_file.h"

namespace cartflash {

namespace {

// Ties one recording to one program run. start() creates the file and writes the header before it
// builds the SessionRecording, so no operation can come ahead of the header; the constructor then
// sets the clock, the record layer and the platform override on top of the sink. finish() adds the
// exit status and reports whether a line was lost. Helpers strip leading folders from the header's
// command line and unprintable bytes from messages.
constexpr std::string_view kSeparators = "/\\";
constexpr char kFirstPrintable = ' ';
constexpr char kLastPrintable = '~';

std::int64_t steady_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "2026-12-19T03:47:00Z".
std::string utc_now() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    // Both floors round down, so what is left after taking the day away lies between 0 and 86399
    // seconds.
    const hh_mm_ss time{now - day};
    constexpr std::size_t kRoom = 32;
    char text[kRoom] = {};
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

// "/home/user/report.jsonl" -> "report.jsonl"; "E:\" -> "E:".
std::string last_part(std::string_view text) {
    // Trailing separators go first, or "E:\" would give an empty name. The loop keeps one
    // character, so "/" alone gets past it and comes out empty below.
    while (text.size() > 1 && kSeparators.find(text.back()) != std::string_view::npos) {
        text.remove_suffix(1);
    }
    const std::size_t last = text.find_last_of(kSeparators);
    return std::string(last == std::string_view::npos ? text : text.substr(last + 1));
}

}  // namespace

std::vector<std::string> recorded_command_line(std::span<const char* const> argv) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string_view argument = argv[i] != nullptr ? argv[i] : "";
        if (i == 0) {
            kept.push_back(last_part(argument));
            continue;
        }
        // The first '=' splits: "--record=/home/user/a.jsonl" is kept as "--record=a.jsonl", and a
        // later '=' belongs to the value.
        const std::size_t equals = argument.find('=');
        if (argument.starts_with("--") && equals != std::string_view::npos) {
            kept.push_back(std::string(argument.substr(0, equals + 1)) +
                           last_part(argument.substr(equals + 1)));
        } else {
            kept.push_back(last_part(argument));
        }
    }
    return kept;
}

SteadyRecordClock::SteadyRecordClock() : start_us_(steady_us()) {}

std::uint64_t SteadyRecordClock::now_us() {
    // The steady clock does not go back, so the difference is not negative and the cast keeps it.
    return static_cast<std::uint64_t>(steady_us() - start_us_);
}

// Members are built in the order the class declares them, and this depends on it: sink_ and clock_
// must exist before recorder_ refers to them, and platform() is asked before in_use_ installs the
// recorder. *sink_ is the member, as the parameter has been moved from.
SessionRecording::SessionRecording(std::unique_ptr<RecordSink> sink, std::string path)
    : path_(std::move(path)),
      sink_(std::move(sink)),
      recorder_(platform(), *sink_, clock_, SystemError{last_system_error, clear_system_error}),
      in_use_(recorder_) {}

std::unique_ptr<SessionRecording> SessionRecording::start(const std::string& path,
                                                          std::string_view program,
                                                          std::string_view version,
                                                          std::span<const char* const> argv,
                                                          std::string& error) {
    std::string why;
    std::unique_ptr<RecordSink> sink = create_record_file(path, why);
    if (!sink) {
        error = "--record " + printable(path) + ": " + why;
        return nullptr;
    }
    recording::Header header;
    header.program = std::string(program);
    header.version = std::string(version);
    header.os = std::string(recording_os());
    header.command_line = recorded_command_line(argv);
    header.date = utc_now();
    if (!sink->write_line(recording::header_line(header))) {
        error = "--record " + printable(path) + ": cannot be written";
        return nullptr;
    }
    return std::make_unique<SessionRecording>(std::move(sink), path);
}

std::string SessionRecording::finish(int status) {
    // Comes before ok() is asked, so that a failure of this last line is reported too.
    recorder_.record_exit(status);
    return recorder_.ok() ? std::string()
                          : "--record " + printable(path_) +
                                ": not every operation could be written; the recording is "
                                "incomplete";
}

std::string printable(std::string_view text) {
    std::string shown;
    for (const char byte : text) {
        shown += byte >= kFirstPrintable && byte <= kLastPrintable ? byte : '?';
    }
    return shown;
}

}  // namespace cartflash
