// The backup report's text.
#include "cartdump/backup_report.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "cartdump/console.h"

namespace cartflash::cartdump {

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kLastPrintable = 0x7E;
constexpr std::size_t kLabelWidth = 22;  // "Verify:               "

// The column counts the label's indent and its colon: "  Verify:" is 9 characters, padded to 22. A
// label that already fills the column with its colon still gets one space, because the width is
// then its own length plus one, so resize never cuts a label short.
std::string row(std::string_view label, const std::string& value) {
    std::string line(label);
    line += ':';
    line.resize(std::max(kLabelWidth, line.size() + 1), ' ');
    return line + value + "\n";
}

}  // namespace

std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE9 would reach the %X below as a negative int and
        // print as FFFFFFE9; unsigned, it prints as E9.
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, as \x5C, so a literal "\x41" in the input can't be
        // mistaken for an escaped byte. Line breaks fall below 0x20, which keeps a value on its
        // one row.
        if (byte < kFirstPrintable || byte > kLastPrintable || c == '\\') {
            std::array<char, 8> code{};
            std::snprintf(code.data(), code.size(), "\\x%02X", byte);
            out += code.data();
        } else {
            out += c;
        }
    }
    return out;
}

std::uint64_t kib_per_second(std::uint64_t bytes, std::uint64_t elapsed_ms) {
    // Multiplying first keeps the precision that integer division would drop: 1048576 bytes in 500
    // ms give 1048576 * 1000 / 1024 / 500 = 2048. The result is rounded down, and an elapsed time
    // of 0 counts as 1 ms, so the division is always defined.
    return bytes * kMillisecondsPerSecond / kKiB / std::max<std::uint64_t>(elapsed_ms, 1);
}

std::string report_text(const Report& report) {
    std::string text = "Cartridge backup report\n\n";
    text += row("Date", readable_time(report.date));
    text += row("Program", escaped(report.program));
    text += row("System", escaped(report.system));
    text += row("Reader", escaped(report.identity));
    text += row("Model", escaped(report.model));
    // The one-character string is needed for the join: a plain char plus ":" would be pointer
    // arithmetic.
    text += row("Drive", report.drive != 0 ? std::string(1, report.drive) + ":" : "-");
    text += "\nHeader\n";
    for (const HeaderField& field : report.header) {
        text += row("  " + field.label, escaped(field.value));
    }
    text += row("  Check", escaped(report.header_check));
    for (const ReportPart& part : report.parts) {
        text += "\n" + part.title + "\n";
        text += row("  File", escaped(part.file));
        text += row("  Size", std::to_string(part.size) + " bytes (" + part.size_found + ")");
        if (!part.where.empty()) {
            text += row("  Read from", part.where);
        }
        text += row("  Chunk", std::to_string(part.chunk) + " bytes a read command");
        // The three counts reach the text only for a verified part; otherwise they are ignored,
        // whatever they hold.
        text +=
            row("  Verify",
                part.verified
                    ? std::to_string(part.chunks) + " chunks read twice, " +
                          std::to_string(part.read_again) + " read again until two reads agreed, " +
                          std::to_string(part.never_agreed) + " never agreed in five reads"
                    : std::string("each chunk read once"));
        // The rate is taken from the part's size, so chunks that were read more than once add no
        // bytes to it.
        text += row("  Elapsed", std::to_string(part.elapsed_ms) + " ms, " +
                                     std::to_string(kib_per_second(part.size, part.elapsed_ms)) +
                                     " KiB/s");
        text += row("  CRC32", rom::crc32_hex(part.digests.crc32));
        text += row("  MD5", rom::to_hex(part.digests.md5));
        text += row("  SHA-1", rom::to_hex(part.digests.sha1));
        text += row("  SHA-256", rom::to_hex(part.digests.sha256));
        if (!part.dat.empty()) {
            text += row("  DAT", escaped(part.dat));
        }
    }
    text += "\n" + row("Outcome", escaped(report.outcome));
    return text;
}

}  // namespace cartflash::cartdump
