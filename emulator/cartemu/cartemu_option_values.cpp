// The readers of cartemu's option values: numbers, the serial, block lists, paths and the
// files an option names.
#include "emulator/cartemu/cartemu_option_values.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <limits>

#include "emulator/cartemu/state_file.h"

namespace cartflash::emulator {

namespace {

constexpr std::size_t kSerialDigits = 2 * kSerialSize;
constexpr int kHexBase = 16;
// A cartridge image is at most a large N64 ROM.
constexpr std::size_t kLargestCartridge = 64 * 1024 * 1024;
// Battery RAM is at most what the largest save window holds (LoROM: 448 KiB).
constexpr std::size_t kLargestSave = 512 * 1024;

}  // namespace

std::optional<std::array<std::uint8_t, kSerialSize>> parse_serial(std::string_view text) {
    if (text.size() != kSerialDigits) {
        return std::nullopt;
    }
    std::array<std::uint8_t, kSerialSize> serial{};
    for (std::size_t i = 0; i < kSerialDigits; ++i) {
        const char c = text[i];
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        serial[i / 2] = static_cast<std::uint8_t>(serial[i / 2] * kHexBase + digit);
    }
    return serial;
}

// "3,17" or "3 17": block numbers of the flash, one separator between two (an empty item, as
// in "1,,2", is refused).
std::optional<std::vector<std::uint32_t>> parse_blocks(std::string_view text) {
    std::vector<std::uint32_t> blocks;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(", ", at), text.size());
        const std::optional<std::uint32_t> block =
            number_in(text.substr(at, end - at), 0, kFlashBlockCount - 1);
        if (!block) {
            return std::nullopt;
        }
        blocks.push_back(*block);
        at = end + 1;
    }
    return blocks;
}

std::string absolute_path(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

// The line for a value that is not what `name` takes.
std::string rejected(const char* name, const char* value, const char* what) {
    return std::string(name) + ": '" + value + "' is " + what;
}

// An identity of 1 to 16 characters into `into`.
std::string take_identity(std::string& into, const char* name, const char* value) {
    if (*value == '\0' || std::strlen(value) > kIdentitySize) {
        return std::string(name) + ": give 1 to 16 characters";
    }
    into = value;
    return {};
}

// "OFFSET:BYTES": from ROM offset OFFSET on, read commands show BYTES (1 to 65536).
std::string take_narrow_window(Scan& scan, const char* value) {
    const std::string_view text(value);
    const std::size_t colon = text.find(':');
    const std::optional<std::uint32_t> from =
        colon == std::string_view::npos
            ? std::nullopt
            : number_in(text.substr(0, colon), 0, std::numeric_limits<std::uint32_t>::max());
    const std::optional<std::uint32_t> bytes =
        from ? number_in(text.substr(colon + 1), 1, kWindowedDumpFileSize) : std::nullopt;
    if (!bytes) {
        return rejected("--narrow-window", value,
                        "not OFFSET:BYTES (a ROM offset, a byte count from 1 to 65536)");
    }
    scan.options.config.cartridge.narrow_from = *from;
    scan.options.config.cartridge.narrow_window = *bytes;
    return {};
}

std::string take_flash(Scan& scan, const char* value) {
    CartemuOptions& options = scan.options;
    const std::string_view source(value);
    if (source == "erased") {
        options.initial.flash.assign(kFlashSize, kErased);
    } else if (source == "image") {
        options.initial.flash = scan.image;
    } else if (source == "old") {
        options.initial.flash = old_application();
    } else {
        std::string error;
        auto bytes = read_whole_file(value, kFlashSize, error);
        if (!bytes) {
            return "--flash: " + error;
        }
        if (bytes->size() != kFlashSize) {
            return std::string("--flash: ") + value + " holds " + std::to_string(bytes->size()) +
                   " bytes; a flash image holds exactly 30720";
        }
        options.initial.flash = std::move(*bytes);
    }
    options.flash_source = value;
    options.overridden_by_state.push_back("--flash");
    return {};
}

std::string take_cartridge(Scan& scan, const char* value) {
    std::string error;
    auto bytes = read_whole_file(value, kLargestCartridge, error);
    if (!bytes) {
        return "--cartridge: " + error;
    }
    if (bytes->empty()) {
        return std::string("--cartridge: ") + value + " is empty";
    }
    scan.options.config.cartridge.image = std::move(*bytes);
    return {};
}

// --save: the battery RAM's bytes, a file that exists (its size is the RAM's).
std::string take_save(Scan& scan, const char* value) {
    std::string error;
    auto bytes = read_whole_file(value, kLargestSave, error);
    if (!bytes) {
        return "--save: " + error;
    }
    if (bytes->empty()) {
        return std::string("--save: ") + value + " is empty: its size is the RAM's";
    }
    scan.options.config.cartridge.save = std::move(*bytes);
    scan.options.save_path = absolute_path(value);
    return {};
}

// --ready-fd: a descriptor cartemu was started with, open for writing. Not 0, 1 or 2: they
// are cartemu's own, and a daemon's go to /dev/null.
std::string take_ready_fd(Scan& scan, const char* value) {
    const std::optional<std::uint32_t> fd =
        number_in(value, STDERR_FILENO + 1, std::numeric_limits<int>::max());
    if (!fd) {
        return rejected("--ready-fd", value, "not a file descriptor number from 3 on");
    }
    const int flags = ::fcntl(static_cast<int>(*fd), F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        return rejected("--ready-fd", value, "not a file descriptor open for writing");
    }
    scan.options.serve.ready_fd = static_cast<int>(*fd);
    return {};
}

// --state: a file in a folder that exists (the file itself may not yet).
std::string take_state(Scan& scan, const char* value) {
    const std::string path = absolute_path(value);
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (*value == '\0' || !std::filesystem::is_directory(folder, error)) {
        return rejected("--state", value, "not in a folder that exists");
    }
    scan.options.state_path = path;
    return {};
}

}  // namespace cartflash::emulator
