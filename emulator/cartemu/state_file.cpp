// Loading and atomically saving the volume's state file, and replacing a file in one step.
#include "emulator/cartemu/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/descriptor.h"

namespace cartflash::emulator {

namespace {

// Moves whole files between memory and disk with plain POSIX calls, and retries reads and writes
// that a signal interrupts. Loading reads the bytes under a size limit and assigns the caller's
// state only once decode_state has accepted them. Saving encodes the state and hands it to the
// same replacement routine that other files can use. Failures come back as text in `error`, built
// from errno before any cleanup call can change it.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr mode_t kStateFileMode = 0644;
// mkostemp's pattern: the new file's name beside the one it replaces.
constexpr const char* kTemporarySuffix = ".tmp-XXXXXX";
// A state file is a few kilobytes more than the flash; anything far larger is something else.
constexpr std::size_t kStateFileLimit = 1024 * 1024;

// write(2) may take fewer bytes than it is given, so the loop goes on from where it stopped: if
// 4096 of 10000 bytes are taken, the next call offers the remaining 5904.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_whole_file(const std::string& path, std::size_t limit,
                                                         std::string& error) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> chunk(kReadChunk);
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (got == 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
        // Checked after each chunk is appended, so a file of exactly `limit` bytes passes and a
        // larger one is given up at most one chunk (64 KiB) beyond the limit.
        if (bytes.size() > limit) {
            error = path + ": larger than " + std::to_string(limit) + " bytes";
            return std::nullopt;
        }
    }
}

StateLoad load_state(const std::string& path, PersistentState& state, std::string& error) {
    // Only ENOENT counts as missing. Any other failure here falls through to the read below, which
    // reports its own reason.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        return StateLoad::missing;
    }
    const std::optional<std::vector<std::uint8_t>> bytes =
        read_whole_file(path, kStateFileLimit, error);
    if (!bytes) {
        return StateLoad::unreadable;
    }
    std::optional<PersistentState> decoded = decode_state(*bytes);
    if (!decoded) {
        error = path + ": not a cartemu state file (wrong size or magic)";
        return StateLoad::unreadable;
    }
    state = std::move(*decoded);
    return StateLoad::loaded;
}

bool save_state(const std::string& path, const PersistentState& state, std::string& error) {
    return replace_file(path, encode_state(state), error);
}

bool replace_file(const std::string& path, const std::vector<std::uint8_t>& bytes,
                  std::string& error) {
    // mkostemp writes the unique name into this string, so the later rename and unlink use the
    // real name. Staying in the target's directory keeps the rename within one directory.
    std::string temporary = path + kTemporarySuffix;
    Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) {
        error = temporary + ": " + std::strerror(errno);
        return false;
    }
    // mkostemp creates the file for its owner only, hence the mode change. The contents must be
    // synced and closed without error before the rename, or `path` could come to name a file whose
    // data never reached the disk.
    if (::fchmod(file.get(), kStateFileMode) != 0 ||
        !write_all(file.get(), bytes.data(), bytes.size()) || ::fsync(file.get()) != 0 ||
        !file.close()) {
        error = temporary + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace cartflash::emulator
