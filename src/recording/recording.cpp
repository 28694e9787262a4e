// The recording's JSON lines, written and read with nlohmann-json. The reader uses the library
// without exceptions: parse() without them, and every field's type checked before it is taken.
#include "recording/recording.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace cartflash::recording {

namespace {

using nlohmann::json;
// Written with the fields in the order given, so that a line reads "n", "t_us", "op" first.
using ordered = nlohmann::ordered_json;

// Indexed by a digit's value, 0 to 15, so the order matters; hex_text looks up both halves of a
// byte here.
constexpr std::string_view kHexDigits = "0123456789ABCDEF";
constexpr unsigned kBitsPerDigit = 4;
constexpr unsigned kLowDigit = 0xF;
constexpr int kCompact = -1;  // json::dump's indent: all on one line

std::string dump(const ordered& line) {
    return line.dump(kCompact, ' ', false, ordered::error_handler_t::replace);
}

// The Kind's value is the index, so kKindNames must keep the order of the enumerators; a new Kind
// needs its name at the same place.
std::string_view kind_name(Kind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

// The inverse of kind_name, by exact match. The empty text that Fields::text gives for a missing
// field matches no name and so ends as nullopt too.
std::optional<Kind> kind_named(std::string_view name) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == name) {
            return static_cast<Kind>(i);
        }
    }
    return std::nullopt;
}

// The value of one hex digit, or -1 for any other character. Lower case is taken as well, though
// hex_text writes upper case alone.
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

// Two digits make a byte, the high one first: "4E" gives 4 << 4 | 14 = 78. An odd number of digits
// or one wrong character refuses the whole text, while an empty text is valid and gives no bytes.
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
    // Keeps a reference, not a copy: the parsed line must outlive this object.
    explicit Fields(const json& object) : object_(object) {}

    const std::string& error() const { return error_; }

    // The library holds a whole number without a minus sign as unsigned, so -1, 1.0 and "1" all
    // fail the type test. That test comes before get(), which would throw on a value that is no
    // number.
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
    // A wrong field gives 0 here, which looks like a real value, so the caller must look at
    // error() before using what it took. The cast loses nothing, since number() by default refuses
    // what is beyond 32 bits.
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
    // For a missing field text() notes the error and returns an empty string, which decodes to no
    // bytes; the second message is for text that is there but is not hex.
    std::vector<std::uint8_t> bytes(const char* name) {
        const std::string hex = text(name);
        std::optional<std::vector<std::uint8_t>> decoded = bytes_of(hex);
        if (!decoded) {
            fail(std::string(name) + " is no hexadecimal bytes");
            return {};
        }
        return std::move(*decoded);
    }
    // Later errors are dropped, so callers may go on taking fields after a wrong one and still
    // report the first cause.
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
    // No case stops at a wrong field: the operation may be left half filled, and read_recording
    // drops it when fields.error() is set. The fields taken here must match those operation_line
    // writes for the same Kind.
    switch (operation.kind) {
        case Kind::drives:
            operation.mask = fields.u32("mask");
            break;
        case Kind::removable: {
            const std::string letter = fields.text("drive");
            // The size is tested first, so letter[0] is not looked at for an empty text.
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
            // A failed open has no file number: operation_line leaves the field out, and asking
            // for it here would refuse such a line.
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
            // A short read is valid: length 512 with count 16 needs exactly 16 bytes of data. The
            // data goes by the count here, not by the length asked for.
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
            // Unlike a read, a write's data is what was given, not what was moved: length 512 with
            // count 100 still carries 512 bytes.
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

bool read_header(const json& line, Header& header, std::string& error) {
    Fields fields(line);
    // The name and format are tested before the other fields, so a foreign file gets this one
    // message instead of a complaint about some missing field. A missing format counts as 0, which
    // is not kFormatVersion.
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
        // Each argument's type is tested before get(), which would throw on anything but text; the
        // first wrong one ends the loop.
        for (const json& argument : *arguments) {
            if (!argument.is_string()) {
                fields.fail("command_line holds other than text");
                break;
            }
            header.command_line.push_back(argument.get<std::string>());
        }
    }
    // An empty error is the sign of success, so this also clears whatever the caller's string held
    // before.
    error = fields.error();
    return error.empty();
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

// Writes the common fields first, then those of the Kind. The order is for the human reader alone,
// as take_fields looks fields up by name; the names and the conditions must agree with it.
std::string operation_line(const Operation& operation) {
    ordered line = ordered::object();
    line["n"] = operation.number;
    line["t_us"] = operation.time_us;
    line["op"] = kind_name(operation.kind);
    // Made for every Kind but used by read and write alone; without data it is an empty string,
    // which the reader accepts as no bytes.
    const std::string data = hex_text(operation.data.data(), operation.data.size());
    switch (operation.kind) {
        case Kind::drives:
            line["mask"] = operation.mask;
            break;
        case Kind::removable:
            // A string of one character, because the library would store a plain char as a number:
            // 69 instead of "E".
            line["drive"] = std::string(1, operation.drive);
            line["result"] = operation.result;
            break;
        case Kind::open:
        case Kind::create:
            line["path"] = operation.path;
            // Left out after a failure, just as take_fields asks for it only when the result is
            // true.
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

// Has neither "n" nor "op": read_recording knows this line by its "exit" field.
std::string exit_line(int status, std::uint64_t time_us) {
    ordered line = ordered::object();
    line["exit"] = status;
    line["t_us"] = time_us;
    return dump(line);
}

// The colon counts as a separator too, so "E:CMD.CMD" gives "CMD.CMD". A path without separators
// is returned whole, and one that ends in a separator gives an empty name. The result points into
// `path` and lives no longer than its text.
std::string_view device_file_name(std::string_view path) {
    const std::size_t last = path.find_last_of("\\/:");
    return last == std::string_view::npos ? path : path.substr(last + 1);
}

// One pass over the lines: the header first, then operations, then at most one exit line. The
// first fault ends the reading with nullopt, so a caller never gets part of a malformed recording.
std::optional<Recording> read_recording(std::string_view text, std::string& error) {
    Recording recording;
    bool header_seen = false;
    bool exit_seen = false;
    std::uint64_t line_number = 0;
    std::uint64_t last_time = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        // The last line may lack its '\n'. npos is handled apart because npos + 1 wraps to 0:
        // nothing would be removed and the loop would not end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line_number;
        if (!raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);  // a recording that went through a Windows editor
        }
        // Sets the error and gives the nullopt to return in one step. It holds line_number by
        // reference, and counting starts at 1.
        const auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(line_number) + ": " + why;
            return std::nullopt;
        };
        if (raw.empty()) {
            // `text` has already lost this line, so this asks whether anything follows. One empty
            // line at the very end is accepted; an empty line between two others is refused.
            if (text.empty()) {
                break;  // the last line's end
            }
            return fail("empty line");
        }
        // With exceptions off, malformed text gives a discarded value instead of throwing. A bare
        // number or an array parses well but has no named fields, so it is refused too.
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
        // Tested before the line is looked at further, so a second exit line is refused as well as
        // a late operation.
        if (exit_seen) {
            return fail("more after the exit status");
        }
        Fields fields(line);
        if (line.contains("exit")) {
            const auto status = line.find("exit");
            // The range is tested on 64 bits, before the cast to int: -1 and 2147483648 are both
            // refused.
            if (!status->is_number_integer() || status->get<std::int64_t>() < 0 ||
                status->get<std::int64_t>() > std::numeric_limits<int>::max()) {
                return fail("exit is no exit status");
            }
            recording.exit_status = static_cast<int>(status->get<std::int64_t>());
            recording.exit_time_us =
                fields.number("t_us", std::numeric_limits<std::int64_t>::max()).value_or(0);
            exit_seen = true;
            if (!fields.error().empty()) {
                return fail(fields.error());
            }
            continue;
        }
        Operation operation;
        // A missing op, one that is not text and an unknown name all end in the same message,
        // since this returns before fields.error() is looked at.
        const std::optional<Kind> kind = kind_named(fields.text("op"));
        if (!kind) {
            return fail("no known op");
        }
        operation.kind = *kind;
        // These two get a wider limit than the 32 bits of the other numbers: microseconds pass 32
        // bits after about 71 minutes. The limit still fits a signed 64-bit number.
        operation.number = fields.number("n", std::numeric_limits<std::int64_t>::max()).value_or(0);
        operation.time_us =
            fields.number("t_us", std::numeric_limits<std::int64_t>::max()).value_or(0);
        take_fields(fields, operation);
        // Must come before the tests of number and time: a missing "n" was taken as 0 and would
        // otherwise be reported as a wrong number.
        if (!fields.error().empty()) {
            return fail(fields.error());
        }
        // The numbers run from 1 without gaps or repeats: after two operations the next must be 3.
        // This relies on the operation not being in the list yet.
        if (operation.number != recording.operations.size() + 1) {
            return fail("operation numbered " + std::to_string(operation.number) + ", not " +
                        std::to_string(recording.operations.size() + 1));
        }
        // Equal times are accepted, as two operations can fall within the same microsecond.
        if (operation.time_us < last_time) {
            return fail("the time goes back");
        }
        last_time = operation.time_us;
        recording.operations.push_back(std::move(operation));
    }
    // Reached with an empty text, or one holding just an empty line. A missing exit line is no
    // error: exit_status then stays nullopt.
    if (!header_seen) {
        error = "empty: no header line";
        return std::nullopt;
    }
    return recording;
}

std::string hex_text(const std::uint8_t* bytes, std::size_t size, std::size_t limit) {
    // The limit counts bytes, not digits: 20 bytes with a limit of 16 give 32 digits and then
    // "...". With a limit of 20 or more, or 0, all are shown without dots.
    const std::size_t shown = limit != 0 && size > limit ? limit : size;
    std::string text;
    // Room for two digits a byte and the three dots.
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
    // Empty after success, so it can be appended as it is. Only the kinds that carry an error
    // number append it; a seek or a removable test is described without its result.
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
            // At most kShownBytes of the data are shown, so a large write still makes a short
            // message.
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
    // Every named Kind returns above; this serves a value outside the enumeration.
    return "operation";
}

}  // namespace cartflash::recording
