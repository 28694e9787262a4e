// dump-floor: the least a dump's traffic with the device can cost, for bench/dump-time. It does
// the file operations of a dump as a volume's log wrote them down, in the same order, and
// nothing else: for each send the command file created anew, one write of its packets, the
// sync that makes them reach the device and the close; for each read the file opened uncached,
// one read at the logged offset and length, and the close. No checks, no hashes, no output
// file, no drive scan or lock. The bench runs it on a volume mounted as the dump's was, so its
// time is the floor that cartdump's own time is measured against.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_order.h"
#include "device/command_packet.h"

namespace {

constexpr int kUsageError = 2;
constexpr int kFailed = 1;
constexpr mode_t kCreateMode = 0644;
// Uncached reads want an aligned buffer; a page is enough for every sector size.
constexpr std::size_t kBufferAlignment = 4096;
// The command field every packet the floor sends may carry: an N64 read's 32-bit address.
constexpr std::uint32_t kAddressField = 3;
constexpr const char* kCommandFile = "CMD.CMD";

void usage(std::FILE* to) {
    std::fputs(
        "Usage: dump-floor VOLUME OPERATIONS\n"
        "Does the device-file operations listed in OPERATIONS (a file, one a line) on the\n"
        "volume mounted at VOLUME, in order, with nothing between them:\n"
        "  send WORD:ADDRESS [WORD:ADDRESS]...\n"
        "      CMD.CMD created anew, one write of one sealed 512-byte packet per WORD:ADDRESS\n"
        "      (the command word, and the 32-bit address at byte 3 or '-' for none: the N64\n"
        "      reader's setup and read commands), a sync, the close\n"
        "  read FILE OFFSET LENGTH\n"
        "      FILE opened uncached, one read of LENGTH bytes at OFFSET, the close\n"
        "Then prints ops_us=N: the microseconds from the first operation's start to the last's\n"
        "end (the list is read and its packets built before).\n"
        "Exits 0 when every operation succeeded, 1 at the first that failed (said in one line),\n"
        "2 on bad usage.\n",
        to);
}

struct Send {
    std::vector<std::uint8_t> packets;
};

struct Read {
    std::string file;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

struct Operation {
    bool send = false;
    Send what_sent;
    Read what_read;
};

std::optional<std::uint64_t> number(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

// One packet from "WORD:ADDRESS", sealed.
bool add_packet(const std::string& item, std::vector<std::uint8_t>& packets) {
    const std::size_t colon = item.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::optional<std::uint64_t> word = number(item.substr(0, colon));
    const std::string address_text = item.substr(colon + 1);
    if (!word || *word > UINT16_MAX) {
        return false;
    }
    cartflash::CommandPacket packet = cartflash::command_packet(static_cast<std::uint16_t>(*word));
    if (address_text != "-") {
        const std::optional<std::uint64_t> address = number(address_text);
        if (!address || *address > UINT32_MAX) {
            return false;
        }
        cartflash::put_le32(packet.data() + kAddressField, static_cast<std::uint32_t>(*address));
    }
    cartflash::seal_packet(packet.data());
    packets.insert(packets.end(), packet.begin(), packet.end());
    return true;
}

bool parse_line(const std::string& line, Operation& operation) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "send") {
        operation.send = true;
        std::string item;
        while (words >> item) {
            if (!add_packet(item, operation.what_sent.packets)) {
                return false;
            }
        }
        return !operation.what_sent.packets.empty();
    }
    if (kind == "read") {
        std::string offset;
        std::string length;
        words >> operation.what_read.file >> offset >> length;
        const std::optional<std::uint64_t> at = number(offset);
        const std::optional<std::uint64_t> count = number(length);
        if (operation.what_read.file.empty() ||
            operation.what_read.file.find('/') != std::string::npos || !at || !count ||
            *count == 0 || *count > UINT32_MAX) {
            return false;
        }
        operation.what_read.offset = *at;
        operation.what_read.length = static_cast<std::uint32_t>(*count);
        return true;
    }
    return false;
}

struct FreeAligned {
    void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};

bool do_send(const std::string& volume, const Send& send) {
    const std::string path = volume + "/" + kCommandFile;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kCreateMode);
    if (fd < 0) {
        return false;
    }
    const ssize_t written = ::write(fd, send.packets.data(), send.packets.size());
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    return written == static_cast<ssize_t>(send.packets.size()) && synced && closed;
}

bool do_read(const std::string& volume, const Read& read, std::uint8_t* buffer) {
    const std::string path = volume + "/" + read.file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
    if (fd < 0) {
        return false;
    }
    const ssize_t got = ::pread(fd, buffer, read.length, static_cast<off_t>(read.offset));
    const bool closed = ::close(fd) == 0;
    return got >= 0 && closed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
        usage(stdout);
        return 0;
    }
    if (argc != 3) {
        std::fputs("dump-floor: give VOLUME and OPERATIONS (see --help)\n", stderr);
        return kUsageError;
    }
    const std::string volume = argv[1];
    std::ifstream list(argv[2]);
    if (!list) {
        std::fprintf(stderr, "dump-floor: can't read %s\n", argv[2]);
        return kUsageError;
    }
    // Every operation is read and built before the first one is done, so that the time is the
    // device's alone.
    std::vector<Operation> operations;
    std::uint32_t longest = 0;
    std::string line;
    for (std::size_t number_of_line = 1; std::getline(list, line); ++number_of_line) {
        Operation operation;
        if (!parse_line(line, operation)) {
            std::fprintf(stderr, "dump-floor: %s line %zu is no operation (see --help)\n", argv[2],
                         number_of_line);
            return kUsageError;
        }
        if (!operation.send && operation.what_read.length > longest) {
            longest = operation.what_read.length;
        }
        operations.push_back(std::move(operation));
    }
    const std::size_t room = (longest + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
    const std::unique_ptr<std::uint8_t, FreeAligned> buffer(static_cast<std::uint8_t*>(
        std::aligned_alloc(kBufferAlignment, room == 0 ? kBufferAlignment : room)));
    if (!buffer) {
        std::fputs("dump-floor: no memory for the reads\n", stderr);
        return kFailed;
    }
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < operations.size(); ++k) {
        const Operation& operation = operations[k];
        const bool done = operation.send ? do_send(volume, operation.what_sent)
                                         : do_read(volume, operation.what_read, buffer.get());
        if (!done) {
            std::fprintf(stderr, "dump-floor: operation %zu (%s) failed: %s\n", k + 1,
                         operation.send ? "send" : "read", std::strerror(errno));
            return kFailed;
        }
    }
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("ops_us=%lld\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    return 0;
}
