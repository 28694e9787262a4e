// What the test-ROM programs share on their command line and on disk: the numbers their
// options take and the files they write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/number_text.h"

namespace cartflash::makerom {

// The numbers their options take (common/number_text.h).
using cartflash::parse_number;

// Writes `size` bytes to `path`, replacing it. On failure says so on stderr, after `program`,
// and returns false.
bool write_file(const char* program, const std::string& path, const void* data, std::size_t size);

// Writes to `path` the DAT that lists `image` as `dat_for` (make_rom.h) makes it, replacing
// the file. On failure says so on stderr, after `program`, and returns false.
bool write_dat(const char* program, const std::string& path, std::span<const std::uint8_t> image,
               const std::string& game_name, const std::string& rom_name,
               const std::string& status);

}  // namespace cartflash::makerom
