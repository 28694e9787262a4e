// The test-ROM programs' file writing: the image, and the DAT that lists it.
#include "tool_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include "make_rom.h"

namespace cartflash::makerom {

bool write_file(const char* program, const std::string& path, const void* data, std::size_t size) {
    // Opening with trunc empties an existing file at once, so a later failure can leave it empty
    // or partly written.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes what is still buffered, so a late error such as a full disk shows only after
    // this. Stream error bits stick, so the single test below also covers a failed open or write.
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: can't write %s: %s\n", program, path.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

bool write_dat(const char* program, const std::string& path, std::span<const std::uint8_t> image,
               const std::string& game_name, const std::string& rom_name,
               const std::string& status) {
    // Built before the path is opened, so a digest failure leaves an existing DAT untouched.
    const std::optional<std::string> dat = dat_for(image, game_name, rom_name, status);
    if (!dat) {
        std::fprintf(stderr, "%s: the digests for the DAT could not be made\n", program);
        return false;
    }
    return write_file(program, path, dat->data(), dat->size());
}

}  // namespace cartflash::makerom
