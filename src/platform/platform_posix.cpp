// Placeholder POSIX platform; replaced by the real one.
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"

namespace cartflash {

namespace {
class PosixPlatform final : public Platform {
public:
    std::uint32_t present_drives() override { return 0; }
    bool is_removable(char) override { return false; }
    FileHandle open_for_reading(const char*) override { return kNoFile; }
    bool seek(FileHandle, std::uint32_t) override { return false; }
    bool read(FileHandle, void*, std::uint32_t, std::uint32_t& count) override {
        count = 0;
        return false;
    }
    FileHandle create_for_writing(const char*) override { return kNoFile; }
    bool write(FileHandle, const void*, std::uint32_t, std::uint32_t& count) override {
        count = 0;
        return false;
    }
    void close(FileHandle) override {}
    int format(char* buffer, std::size_t capacity, const char* fmt, std::va_list args) override {
        const int n = std::vsnprintf(buffer, capacity, fmt, args);
        return n < 0 ? 0 : (static_cast<std::size_t>(n) >= capacity ? static_cast<int>(capacity - 1) : n);
    }
    void write_console(std::string_view text, TextColour) override {
        [[maybe_unused]] auto r = ::write(1, text.data(), text.size());
    }
    int read_char() override { return -1; }
    void sleep_ms(std::uint32_t) override {}
};
}  // namespace

Platform& native_platform() {
    static PosixPlatform instance;
    return instance;
}

}  // namespace cartflash
