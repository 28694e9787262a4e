// The test-ROM programs' file writing.
#include "tool_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace cartflash::makerom {

bool write_file(const char* program, const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: can't write %s: %s\n", program, path.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace cartflash::makerom
