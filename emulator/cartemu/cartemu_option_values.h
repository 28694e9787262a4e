// The readers of cartemu's option values, one per kind of value, for the option table in
// cartemu_options.cpp. Each takes its value into the options being read and gives back nothing
// when it took, else the one-line error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/number_text.h"
#include "emulator/cartemu/cartemu_options.h"

namespace cartflash::emulator {

// One scan of the command line: the options as read so far.
struct Scan {
    CartemuOptions& options;
    const std::vector<std::uint8_t>& image;
    std::optional<std::vector<std::uint32_t>> stale;
    std::optional<ParseOutcome> stop;  // --help or --version: the scan ends there
};

// What an option does with its value: nothing when it took, else the one-line error.
using ApplyOption = std::string (*)(Scan& scan, const char* value);

// A whole number in [low, high], decimal or 0x hexadecimal as cartdump reads them (never
// octal: "010" is ten).
inline std::optional<std::uint32_t> number_in(std::string_view text, std::uint32_t low,
                                              std::uint32_t high) {
    const std::optional<std::uint64_t> value = parse_number(text);
    if (!value || *value < low || *value > high) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

// 16 hexadecimal digits, either case: the serial number's bytes in order.
std::optional<std::array<std::uint8_t, kSerialSize>> parse_serial(std::string_view text);

// "3,17" or "3 17": block numbers of the flash, one separator between two (an empty item, as
// in "1,,2", is refused).
std::optional<std::vector<std::uint32_t>> parse_blocks(std::string_view text);

// `path` made absolute (a daemon's folder is /), or as given when that fails.
std::string absolute_path(const std::string& path);

// The line for a value that is not what `name` takes.
std::string rejected(const char* name, const char* value, const char* what);

// An identity of 1 to 16 characters into `into`.
std::string take_identity(std::string& into, const char* name, const char* value);

// "OFFSET:BYTES": from ROM offset OFFSET on, read commands show BYTES (1 to 65536).
std::string take_narrow_window(Scan& scan, const char* value);

// --flash: erased, the development image, the old application, or a file of the flash's size.
std::string take_flash(Scan& scan, const char* value);

// --cartridge: the ROM image, a file that exists and is not empty.
std::string take_cartridge(Scan& scan, const char* value);

// --save: the battery RAM's bytes, a file that exists (its size is the RAM's).
std::string take_save(Scan& scan, const char* value);

// --ready-fd: a descriptor cartemu was started with, open for writing. Not 0, 1 or 2: they
// are cartemu's own, and a daemon's go to /dev/null.
std::string take_ready_fd(Scan& scan, const char* value);

// --state: a file in a folder that exists (the file itself may not yet).
std::string take_state(Scan& scan, const char* value);

// A number in [low, high] into `into`, else the line that says what it should have been.
template <typename Into>
std::string take_number(Into& into, const char* name, const char* value, std::uint32_t low,
                        std::uint32_t high, const char* what) {
    const std::optional<std::uint32_t> number = number_in(value, low, high);
    if (!number) {
        return rejected(name, value, what);
    }
    into = static_cast<Into>(*number);
    return {};
}

}  // namespace cartflash::emulator
