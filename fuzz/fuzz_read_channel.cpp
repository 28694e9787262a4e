// Fuzzes the unbuffered read of a device file at any offset and length against one file of
// any size and content, with open, seek and read failures.
//
// Input: offset (4 bytes, little-endian), length (4 bytes, taken modulo 64 KiB + 1 so memory
// stays bounded), a failure byte (bit 0: the open fails, bit 1: the seek fails, bit 2: the read
// fails), then the file's content.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "device/device_link.h"
#include "fuzz_input.h"
#include "platform/platform.h"
#include "tests/support/null_platform.h"

namespace cartflash::fuzz {
namespace {

constexpr std::uint32_t kLengthLimit = 64 * 1024;
constexpr std::uint8_t kOpenFails = 1;
constexpr std::uint8_t kSeekFails = 2;
constexpr std::uint8_t kReadFails = 4;
constexpr FileHandle kTheFile = 3;

// One file, read by the platform's contract: a read at or past the end succeeds with fewer
// bytes, possibly none.
class OneFile final : public testing::NullPlatform {
public:
    OneFile(std::span<const std::uint8_t> content, std::uint8_t failures)
        : content_(content), failures_(failures) {}

    FileHandle open_for_reading(const char*) override {
        if ((failures_ & kOpenFails) != 0) {
            return kNoFile;
        }
        ++open_;
        return kTheFile;
    }
    bool seek(FileHandle file, std::uint32_t offset) override {
        require(file == kTheFile && open_ == 1, "seeks only on the open file");
        if ((failures_ & kSeekFails) != 0) {
            return false;
        }
        position_ = offset;
        return true;
    }
    bool read(FileHandle file, void* buffer, std::uint32_t length, std::uint32_t& count) override {
        require(file == kTheFile && open_ == 1, "reads only the open file");
        count = 0;
        if ((failures_ & kReadFails) != 0) {
            return false;
        }
        if (position_ < content_.size()) {
            count = static_cast<std::uint32_t>(
                std::min<std::size_t>(length, content_.size() - position_));
            std::copy_n(content_.begin() + position_, count, static_cast<std::uint8_t*>(buffer));
        }
        last_read_from_ = position_;
        position_ += count;
        return true;
    }
    bool close(FileHandle file) override {
        if (file != kNoFile) {
            require(file == kTheFile && open_ == 1, "closes only the open file");
            --open_;
        }
        return true;
    }

    int open_files() const { return open_; }
    std::uint64_t last_read_from() const { return last_read_from_; }

    // The file's byte at `at`, zero past its end.
    std::uint8_t at(std::uint64_t at) const { return at < content_.size() ? content_[at] : 0; }

private:
    std::span<const std::uint8_t> content_;
    std::uint8_t failures_;
    int open_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t last_read_from_ = 0;
};

}  // namespace
}  // namespace cartflash::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cartflash;
    using namespace cartflash::fuzz;
    FuzzInput input(data, size);
    const std::uint32_t offset = input.u32();
    const std::uint32_t length = input.u32() % (kLengthLimit + 1);
    const std::uint8_t failures = input.byte();
    OneFile file(input.rest(), failures);

    // Exactly `length` bytes, so that the sanitizer sees any write past them.
    const auto buffer = std::make_unique<std::uint8_t[]>(length);
    std::uint32_t result = 0;
    {
        const ScopedPlatform scoped(file);
        result = read_channel("E:\\DUMP.ROM", buffer.get(), length, offset);
    }
    require(file.open_files() == 0, "the file is closed again");
    if (length < kReadAlignment) {
        require(result == 0 || result == length, "a short read yields 0 or its length");
    } else {
        require(result <= length, "a long read yields at most its length");
    }
    if (result == 0 || (failures & kSeekFails) != 0) {
        return 0;  // a failed seek leaves the position anywhere: the content is not checked
    }
    // What came back is the file from the offset on, zero past its end; a long read starts
    // at the offset rounded down to the read alignment.
    const std::uint64_t aligned = offset - offset % kReadAlignment;
    require(file.last_read_from() == aligned, "the read starts at the aligned offset");
    const std::uint64_t first = length < kReadAlignment ? offset : aligned;
    for (std::uint32_t i = 0; i < result; ++i) {
        require(buffer[i] == file.at(first + i), "the bytes read are the file's");
    }
    return 0;
}
