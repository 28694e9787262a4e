// The recording's JSON lines as written (nlohmann-json), and the text for people that names a
// recorded operation. The reader is recording_reader.cpp.
#include "recording/recording.h"

#include <nlohmann/json.hpp>

namespace cartflash::recording {

namespace {

// Written with the fields in the order given, so that a line reads "n", "t_us", "op" first.
using ordered = nlohmann::ordered_json;

constexpr std::string_view kHexDigits = "0123456789ABCDEF";
constexpr unsigned kBitsPerDigit = 4;
constexpr unsigned kLowDigit = 0xF;
constexpr int kCompact = -1;  // json::dump's indent: all on one line

std::string dump(const ordered& line) {
    return line.dump(kCompact, ' ', false, ordered::error_handler_t::replace);
}

std::string_view kind_name(Kind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

}  // namespace

std::string header_line(const Header& header) {
    ordered line = ordered::object();
    line["recording"] = kRecordingName;
    line["format"] = kFormatVersion;
    line["program"] = header.program;
    line["version"] = header.version;
    line["os"] = header.os;
    line["command_line"] = header.command_line;
    line["date"] = header.date;
    return dump(line);
}

std::string operation_line(const Operation& operation) {
    ordered line = ordered::object();
    line["n"] = operation.number;
    line["t_us"] = operation.time_us;
    line["op"] = kind_name(operation.kind);
    const std::string data = hex_text(operation.data.data(), operation.data.size());
    switch (operation.kind) {
        case Kind::drives:
            line["mask"] = operation.mask;
            break;
        case Kind::removable:
            line["drive"] = std::string(1, operation.drive);
            line["result"] = operation.result;
            break;
        case Kind::open:
        case Kind::create:
            line["path"] = operation.path;
            if (operation.result) {
                line["file"] = operation.file;
            }
            line["result"] = operation.result;
            line["errno"] = operation.error;
            break;
        case Kind::seek:
            line["file"] = operation.file;
            line["offset"] = operation.offset;
            line["result"] = operation.result;
            break;
        case Kind::read:
            line["file"] = operation.file;
            line["offset"] = operation.offset;
            line["length"] = operation.length;
            line["result"] = operation.result;
            line["count"] = operation.count;
            line["errno"] = operation.error;
            line["data"] = data;
            break;
        case Kind::write:
            line["file"] = operation.file;
            line["length"] = operation.length;
            line["data"] = data;
            line["result"] = operation.result;
            line["count"] = operation.count;
            line["errno"] = operation.error;
            break;
        case Kind::close:
            line["file"] = operation.file;
            line["result"] = operation.result;
            line["errno"] = operation.error;
            break;
        case Kind::lock:
            line["outcome"] = operation.outcome;
            break;
        case Kind::unlock:
            break;
        case Kind::sleep:
            line["ms"] = operation.ms;
            break;
    }
    return dump(line);
}

std::string exit_line(int status, std::uint64_t time_us) {
    ordered line = ordered::object();
    line["exit"] = status;
    line["t_us"] = time_us;
    return dump(line);
}

std::string_view device_file_name(std::string_view path) {
    const std::size_t last = path.find_last_of("\\/:");
    return last == std::string_view::npos ? path : path.substr(last + 1);
}

std::string hex_text(const std::uint8_t* bytes, std::size_t size, std::size_t limit) {
    const std::size_t shown = limit != 0 && size > limit ? limit : size;
    std::string text;
    text.reserve(shown * 2 + 3);
    for (std::size_t i = 0; i < shown; ++i) {
        text += kHexDigits[bytes[i] >> kBitsPerDigit];
        text += kHexDigits[bytes[i] & kLowDigit];
    }
    if (shown < size) {
        text += "...";
    }
    return text;
}

std::string describe(const Operation& operation) {
    constexpr std::size_t kShownBytes = 16;
    const std::string file = " file " + std::to_string(operation.file);
    const std::string outcome =
        operation.result ? "" : " failing (error " + std::to_string(operation.error) + ")";
    switch (operation.kind) {
        case Kind::drives:
            return "drive scan";
        case Kind::removable:
            return std::string("removable test of ") + operation.drive + ":";
        case Kind::open:
        case Kind::create:
            return std::string(operation.kind == Kind::open ? "open of " : "create of ") +
                   std::string(device_file_name(operation.path)) + outcome;
        case Kind::seek:
            return "seek of" + file + " to " + std::to_string(operation.offset);
        case Kind::read:
            return "read of " + std::to_string(operation.length) + " bytes at " +
                   std::to_string(operation.offset) + " of" + file + outcome;
        case Kind::write:
            return "write of " + std::to_string(operation.length) + " bytes to" + file + " (" +
                   hex_text(operation.data.data(), operation.data.size(), kShownBytes) + ")" +
                   outcome;
        case Kind::close:
            return "close of" + file + outcome;
        case Kind::lock:
            return "device lock " + operation.outcome;
        case Kind::unlock:
            return "device lock given back";
        case Kind::sleep:
            return "wait of " + std::to_string(operation.ms) + " ms";
    }
    return "operation";
}

}  // namespace cartflash::recording
