// A session with the device written down: the JSON lines of a recording, written by the
// record layer (platform/recording_platform.h) and read back by the replay (cartemu --replay),
// which serves a recording to the program again.
//
// A recording is text, one JSON object a line:
//   {"recording":"cartflash","format":1,"program":"cartdump","version":"1.4.0","os":"linux",
//    "command_line":["cartdump","--record","report.jsonl","info"],"date":"2026-12-19T03:47:00Z"}
//   {"n":1,"t_us":12,"op":"drives","mask":16}
//   {"n":2,"t_us":15,"op":"removable","drive":"E","result":true}
//   {"n":3,"t_us":40,"op":"open","path":"E:\\T-DRIVER.DMP","file":1,"result":true,"errno":0}
//   {"n":4,"t_us":41,"op":"seek","file":1,"offset":32768,"result":true}
//   {"n":5,"t_us":90,"op":"read","file":1,"offset":32768,"length":16,"result":true,
//    "count":16,"data":"4E36345F..."}
//   {"n":6,"t_us":95,"op":"close","file":1,"result":true,"errno":0}
//   {"n":7,"t_us":99,"op":"create","path":"E:\\CMD.CMD","file":2,"result":true,"errno":0}
//   {"n":8,"t_us":120,"op":"write","file":2,"length":512,"data":"5A...","result":true,
//    "count":512,"errno":0}
//   {"n":9,"t_us":300,"op":"sleep","ms":300}
//   {"n":10,"t_us":301,"op":"lock","outcome":"taken"}      and  "op":"unlock"
//   {"exit":0,"t_us":5200000}
// The first line is the header; the operations follow in the order the program made them,
// numbered from 1, with microseconds on a monotonic clock since the recording began; the last
// line holds the program's exit status (a recording without one was cut short). `file` is the
// recording's own number for an open file, the same on every OS. `errno` is the system's error
// number after a failed operation (errno on Linux, GetLastError() on Windows; the header's
// `os` says which), 0 after one that worked. Bytes are upper-case hexadecimal.
//
// The reader takes anything: malformed input gives one line of error, never more.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cartflash::recording {

inline constexpr std::string_view kRecordingName = "cartflash";
inline constexpr int kFormatVersion = 1;

// The header's `os`.
inline constexpr std::string_view kLinux = "linux";
inline constexpr std::string_view kWindows = "windows";

enum class Kind { drives, removable, open, create, seek, read, write, close, lock, unlock, sleep };

// The operations' names in the recording, by Kind.
inline constexpr std::array<std::string_view, 11> kKindNames{
    "drives", "removable", "open", "create", "seek",  "read",
    "write",  "close",     "lock", "unlock", "sleep",
};

struct Operation {
    std::uint64_t number = 0;   // from 1
    std::uint64_t time_us = 0;  // since the recording began
    Kind kind = Kind::drives;
    std::string path;                // open, create: the device path as the program gave it
    std::uint32_t file = 0;          // open, create (when it worked), seek, read, write, close
    std::uint32_t offset = 0;        // seek; read: where it read
    std::uint32_t length = 0;        // read: asked for; write: given
    std::vector<std::uint8_t> data;  // read: the bytes returned; write: the bytes given
    bool result = false;             // removable, open, create, seek, read, write, close
    std::uint32_t count = 0;         // read, write: bytes moved
    std::uint32_t error = 0;         // open, create, read, write, close: the system's error number
    std::uint32_t mask = 0;          // drives
    char drive = 0;                  // removable: upper-case letter
    std::string outcome;             // lock: taken, busy or failed
    std::uint32_t ms = 0;            // sleep
};

struct Header {
    std::string program;
    std::string version;
    std::string os;
    std::vector<std::string> command_line;
    std::string date;  // UTC, ISO 8601
};

struct Recording {
    Header header;
    std::vector<Operation> operations;
    std::optional<int> exit_status;  // nullopt: the recording was cut short
    std::uint64_t exit_time_us = 0;
};

// The lines, without their line end. Text that is no valid UTF-8 has its bad bytes replaced.
std::string header_line(const Header& header);
std::string operation_line(const Operation& operation);
std::string exit_line(int status, std::uint64_t time_us);

// "E:\\CMD.CMD" -> "CMD.CMD": the file's name on the device, after the drive and its folder.
std::string_view device_file_name(std::string_view path);

// Reads a whole recording. Failure: nullopt, with `error` one line ("line 3: ...").
std::optional<Recording> read_recording(std::string_view text, std::string& error);

// One operation in a few words, for messages: "write of 512 bytes to file 2 (5A0100...)".
std::string describe(const Operation& operation);

// Bytes as upper-case hex; `limit` bytes at most, then "..." (0: all).
std::string hex_text(const std::uint8_t* bytes, std::size_t size, std::size_t limit = 0);

}  // namespace cartflash::recording
