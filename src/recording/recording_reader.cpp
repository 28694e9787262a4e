// The recording's JSON lines read back, with nlohmann-json used without exceptions: parse()
// without them, and every field's type checked before it is taken. The writer is
// recording.cpp.
#include <nlohmann/json.hpp>

#include <limits>

#include "recording/recording.h"

namespace cartflash::recording {

namespace {

using nlohmann::json;

// Each hexadecimal digit carries four bits, so the first digit of a pair moves up by this much to
// make room for the second.
constexpr unsigned kBitsPerDigit = 4;

// The position of a name in kKindNames is cast straight to Kind, so the table and the enumerators
// must stay in the same order. An unknown name, the empty text of a missing "op" included, gives
// nullopt.
std::optional<Kind> kind_named(std::string_view name) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == name) {
            return static_cast<Kind>(i);
        }
    }
    return std::nullopt;
}

// The result is an int so that -1 can stand for anything that is no digit; both letter cases are
// taken, so 'B' and 'b' are each 11.
int digit_value(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'A' && digit <= 'F') {
        return digit - 'A' + 10;
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    return -1;
}

// Two digits make a byte, the high one first: "1F" gives 1 and 15, then 1 << 4 | 15 = 31. An odd
// number of digits or one bad digit refuses the whole text, while an empty text is a valid, empty
// list of bytes, as a read of nothing needs.
std::optional<std::vector<std::uint8_t>> bytes_of(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit_value(hex[i]);
        const int low = digit_value(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(high << kBitsPerDigit | low));
    }
    return bytes;
}

// The fields of one line, each taken with its type checked; the first wrong one is kept.
class Fields {
public:
    // Only a reference to the line is kept, so the parsed JSON must outlive this object.
    explicit Fields(const json& object) : object_(object) {}

    const std::string& error() const { return error_; }

    // Only a JSON number stored as unsigned passes, so -1, 1.5 and "7" in quotes are all refused
    // before get() is called. The default limit is what lets u32() narrow the result without
    // losing bits; the 64-bit fields pass a larger limit themselves.
    std::optional<std::uint64_t> number(
        const char* name, std::uint64_t largest = std::numeric_limits<std::uint32_t>::max()) {
        const auto found = object_.find(name);
        if (found == object_.end() || !found->is_number_unsigned() ||
            found->get<std::uint64_t>() > largest) {
            fail(std::string("no ") + name + " from 0 to " + std::to_string(largest));
            return std::nullopt;
        }
        return found->get<std::uint64_t>();
    }
    // A missing or wrong field reads as 0 here, which looks like a real 0: the caller has to look
    // at error() before it uses the values.
    std::uint32_t u32(const char* name) {
        return static_cast<std::uint32_t>(number(name).value_or(0));
    }
    std::string text(const char* name) {
        const auto found = object_.find(name);
        if (found == object_.end() || !found->is_string()) {
            fail(std::string("no text ") + name);
            return {};
        }
        return found->get<std::string>();
    }
    bool flag(const char* name) {
        const auto found = object_.find(name);
        if (found == object_.end() || !found->is_boolean()) {
            fail(std::string("no true or false ") + name);
            return false;
        }
        return found->get<bool>();
    }
    // When the field is missing, text() has already noted that and returns an empty string, which
    // decodes to no bytes, so no second error comes from here.
    std::vector<std::uint8_t> bytes(const char* name) {
        const std::string hex = text(name);
        std::optional<std::vector<std::uint8_t>> decoded = bytes_of(hex);
        if (!decoded) {
            fail(std::string(name) + " is no hexadecimal bytes");
            return {};
        }
        return std::move(*decoded);
    }
    // Readers go on after a failure and later checks may fail just because an earlier field fell
    // back to 0 or empty. Keeping the first reason makes the error name the cause and not such a
    // consequence.
    void fail(std::string why) {
        if (error_.empty()) {
            error_ = std::move(why);
        }
    }

private:
    const json& object_;
    std::string error_;
};

// The fields each kind of operation carries, taken into `operation`; and their sense.
void take_fields(Fields& fields, Operation& operation) {
    // Nothing is returned from here: a wrong field or a broken rule is left in `fields`, and
    // read_operation() drops the operation when it finds an error there.
    switch (operation.kind) {
        case Kind::drives:
            operation.mask = fields.u32("mask");
            break;
        case Kind::removable: {
            const std::string letter = fields.text("drive");
            // The size is tested first, so letter[0] is looked at only when there is exactly one
            // character. Lower case is refused.
            if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z') {
                fields.fail("drive is no letter from A to Z");
            } else {
                operation.drive = letter[0];
            }
            operation.result = fields.flag("result");
            break;
        }
        case Kind::open:
        case Kind::create:
            operation.path = fields.text("path");
            operation.result = fields.flag("result");
            operation.error = fields.u32("errno");
            // A file number is required only when the open or create succeeded; for a failed one
            // the field may be absent and is not looked at.
            if (operation.result) {
                operation.file = fields.u32("file");
            }
            break;
        case Kind::seek:
            operation.file = fields.u32("file");
            operation.offset = fields.u32("offset");
            operation.result = fields.flag("result");
            break;
        case Kind::read:
            operation.file = fields.u32("file");
            operation.offset = fields.u32("offset");
            operation.length = fields.u32("length");
            operation.result = fields.flag("result");
            operation.count = fields.u32("count");
            operation.error = fields.u32("errno");
            operation.data = fields.bytes("data");
            // A read may come up short, and its data is what arrived: with length 512 and count
            // 100, "data" must hold 100 bytes, which is 200 hexadecimal digits.
            if (operation.count > operation.length || operation.data.size() != operation.count) {
                fields.fail("a read's count is more than its length or not its data's size");
            }
            break;
        case Kind::write:
            operation.file = fields.u32("file");
            operation.length = fields.u32("length");
            operation.data = fields.bytes("data");
            operation.result = fields.flag("result");
            operation.count = fields.u32("count");
            operation.error = fields.u32("errno");
            // Unlike a read, a write carries all the bytes it was asked to write, even if fewer
            // went out: with length 512, "data" holds 512 bytes and count may be anything from 0
            // to 512.
            if (operation.data.size() != operation.length || operation.count > operation.length) {
                fields.fail("a write's data is not its length, or its count more than that");
            }
            break;
        case Kind::close:
            operation.file = fields.u32("file");
            operation.result = fields.flag("result");
            operation.error = fields.u32("errno");
            break;
        case Kind::lock:
            operation.outcome = fields.text("outcome");
            if (operation.outcome != "taken" && operation.outcome != "busy" &&
                operation.outcome != "failed") {
                fields.fail("outcome is none of taken, busy, failed");
            }
            break;
        case Kind::unlock:
            break;
        case Kind::sleep:
            operation.ms = fields.u32("ms");
            break;
    }
}

// The name and format are settled before any other field is taken, so a foreign file gets one
// plain message in place of a complaint about some field. The header may be partly filled when
// this returns false; read_recording() then gives up the whole recording.
bool read_header(const json& line, Header& header, std::string& error) {
    Fields fields(line);
    if (fields.text("recording") != kRecordingName ||
        fields.number("format").value_or(0) != static_cast<std::uint64_t>(kFormatVersion)) {
        error = "not a cartflash recording of format " + std::to_string(kFormatVersion);
        return false;
    }
    header.program = fields.text("program");
    header.version = fields.text("version");
    header.os = fields.text("os");
    header.date = fields.text("date");
    const auto arguments = line.find("command_line");
    if (arguments == line.end() || !arguments->is_array()) {
        fields.fail("no command_line list");
    } else {
        for (const json& argument : *arguments) {
            if (!argument.is_string()) {
                fields.fail("command_line holds other than text");
                break;
            }
            header.command_line.push_back(argument.get<std::string>());
        }
    }
    error = fields.error();
    return error.empty();
}

// The last line, "exit": the program's exit status and when it came.
bool read_exit(const json& line, Recording& recording, std::string& error) {
    // The iterator is used without a test against end(), so the caller must have made sure that
    // the line has "exit", as read_recording() does with contains().
    const auto status = line.find("exit");
    // The upper limit is that of int, so the cast below keeps the value. A number past the signed
    // 64-bit range turns negative in get() and is refused by the first comparison.
    if (!status->is_number_integer() || status->get<std::int64_t>() < 0 ||
        status->get<std::int64_t>() > std::numeric_limits<int>::max()) {
        error = "exit is no exit status";
        return false;
    }
    Fields fields(line);
    recording.exit_status = static_cast<int>(status->get<std::int64_t>());
    recording.exit_time_us =
        fields.number("t_us", std::numeric_limits<std::int64_t>::max()).value_or(0);
    error = fields.error();
    return error.empty();
}

// One operation's line, its fields checked (not yet its place in the recording).
std::optional<Operation> read_operation(const json& line, std::string& error) {
    Fields fields(line);
    Operation operation;
    const std::optional<Kind> kind = kind_named(fields.text("op"));
    if (!kind) {
        error = "no known op";
        return std::nullopt;
    }
    operation.kind = *kind;
    // Both limits are the largest signed 64-bit value, although the fields are read as unsigned.
    operation.number = fields.number("n", std::numeric_limits<std::int64_t>::max()).value_or(0);
    operation.time_us = fields.number("t_us", std::numeric_limits<std::int64_t>::max()).value_or(0);
    take_fields(fields, operation);
    if (!fields.error().empty()) {
        error = fields.error();
        return std::nullopt;
    }
    return operation;
}

}  // namespace

std::optional<Recording> read_recording(std::string_view text, std::string& error) {
    Recording recording;
    // The lines have a fixed order, which these two flags enforce: one header, then the
    // operations, then at most one exit line with nothing after it. A recording without an exit
    // line is still accepted.
    bool header_seen = false;
    bool exit_seen = false;
    std::uint64_t line_number = 0;
    std::uint64_t last_time = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        // The line is cut off the front of `text` before it is looked at, so each `continue` below
        // moves on to the next one. Without a final newline `end` is npos, and adding 1 to that
        // would wrap to 0 and remove nothing.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line_number;
        if (!raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);  // a recording that went through a Windows editor
        }
        const auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(line_number) + ": " + why;
            return std::nullopt;
        };
        if (raw.empty()) {
            // One newline after the last object already ends the loop through its condition. This
            // lets one more blank line pass at the very end; a blank line with anything after it
            // is an error.
            if (text.empty()) {
                break;  // the last line's end
            }
            return fail("empty line");
        }
        // The last argument turns exceptions off: broken JSON comes back as a discarded value,
        // which the next test catches together with valid JSON that is no object.
        const json line = json::parse(raw.begin(), raw.end(), nullptr, false);
        if (line.is_discarded() || !line.is_object()) {
            return fail("not a JSON object");
        }
        if (!header_seen) {
            std::string why;
            if (!read_header(line, recording.header, why)) {
                return fail(why);
            }
            header_seen = true;
            continue;
        }
        if (exit_seen) {
            return fail("more after the exit status");
        }
        std::string why;
        if (line.contains("exit")) {
            if (!read_exit(line, recording, why)) {
                return fail(why);
            }
            exit_seen = true;
            continue;
        }
        std::optional<Operation> operation = read_operation(line, why);
        if (!operation) {
            return fail(why);
        }
        // Numbers run from 1 without gaps: after two stored operations the next must be 3, so a
        // lost, repeated or swapped line shows up here.
        if (operation->number != recording.operations.size() + 1) {
            return fail("operation numbered " + std::to_string(operation->number) + ", not " +
                        std::to_string(recording.operations.size() + 1));
        }
        // Equal times are allowed, since two operations can fall within the same microsecond.
        if (operation->time_us < last_time) {
            return fail("the time goes back");
        }
        last_time = operation->time_us;
        recording.operations.push_back(std::move(*operation));
    }
    if (!header_seen) {
        error = "empty: no header line";
        return std::nullopt;
    }
    return recording;
}

}  // namespace cartflash::recording
