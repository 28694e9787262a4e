// Fuzzes the whole program, run_update(), against a host whose drives, device identity and
// every device reply come from the input.
//
// Input, read in the order the program asks:
//   4 bytes  mask of present drives (bit i: letter 'A' + i)
//   4 bytes  mask of removable drives
//   then, for every open of a device file for reading, one record:
//     kind byte % 3 = 0: the open fails
//                     1: the open succeeds, the read fails
//                     2: a length byte n and n bytes: the read returns those bytes (at most
//                        as many as it asks for), whatever the offset
//   and for every send, one byte: bit 0 the command file can't be created, bit 1 the write
//   fails (the device still sees the packets), bit 2 the close fails to flush it (likewise).
// A used-up input fails every further open and lets every further send succeed.
//
// After each run: the exit status is 0, the firmware image is back as built, every file was
// closed, every packet was sealed, the console ends at the exit prompt, and success is only
// claimed when the last checksum read of every block matched the table.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cartflash/update_tool.h"
#include "device/command_packet.h"
#include "device/device_link.h"
#include "fuzz_input.h"
#include "platform/platform.h"
#include "tests/support/null_platform.h"

namespace cartflash::fuzz {
namespace {

constexpr std::uint8_t kRecordKinds = 3;
constexpr std::uint8_t kOpenFails = 0;
constexpr std::uint8_t kReadFails = 1;
constexpr std::uint8_t kCreateFails = 1;  // bits of a send's byte
constexpr std::uint8_t kWriteFails = 2;
constexpr std::uint8_t kFlushFails = 4;
constexpr std::uint32_t kBlockAddressOffset = 3;
constexpr std::uint32_t kChecksumBytes = 2;
constexpr FileHandle kReadHandle = 10;
constexpr FileHandle kWriteHandle = 20;
constexpr std::string_view kSuccess = "Update firmware success.";
constexpr std::string_view kExitPrompt = "press any key to exit.\n";

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::size_t occurrences(std::string_view text, std::string_view word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string_view::npos;
         at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

void require_device_path(const char* path) {
    require(path != nullptr && path[0] >= 'D' && path[0] <= 'Z' && path[1] == ':',
            "device files are only ever on drives D to Z");
}

// The host as the input describes it. It also follows the block checksum commands and their
// replies, to know what the last checksum read of every block returned.
class ScriptedHost final : public testing::NullPlatform {
public:
    explicit ScriptedHost(FuzzInput& input)
        : input_(input), present_(input.u32()), removable_(input.u32()) {}

    // The development payload that the fuzzed build carries may flash this host.
    std::optional<std::string> environment_variable(const char* name) override {
        return std::string_view(name) == "CARTFLASH_DEVELOPMENT_PAYLOAD"
                   ? std::optional<std::string>("1")
                   : std::nullopt;
    }

    std::uint32_t present_drives() override { return present_; }
    bool is_removable(char letter) override {
        require(letter >= 'D' && letter <= 'Z', "drives A, B and C are never examined");
        return ((removable_ >> (letter - 'A')) & 1) != 0;
    }

    FileHandle open_for_reading(const char* path) override {
        require_device_path(path);
        require(open_ == 0, "no file is open while another is opened");
        const bool reply = ends_with(path, kStatusFileName);
        const std::uint8_t kind = input_.byte() % kRecordKinds;
        if (kind == kOpenFails) {
            settle_reply(reply, std::nullopt);
            return kNoFile;
        }
        reading_reply_ = reply;
        read_fails_ = kind == kReadFails;
        content_ = read_fails_ ? std::span<const std::uint8_t>{} : input_.bytes(input_.byte());
        ++open_;
        return kReadHandle;
    }
    bool seek(FileHandle file, std::uint32_t) override {
        require(file == kReadHandle && open_ == 1, "seeks only on the open file");
        return true;
    }
    bool read(FileHandle file, void* buffer, std::uint32_t length, std::uint32_t& count) override {
        require(file == kReadHandle && open_ == 1, "reads only the open file");
        count = 0;
        if (read_fails_) {
            settle_reply(reading_reply_, std::nullopt);
            return false;
        }
        count = static_cast<std::uint32_t>(std::min<std::size_t>(length, content_.size()));
        std::copy_n(content_.begin(), count, static_cast<std::uint8_t*>(buffer));
        // A reply shorter than the checksum reads as zeros past its end, as the program's
        // zero-filled staging buffer has it.
        std::array<std::uint8_t, kChecksumBytes> reply{};
        std::copy_n(content_.begin(), std::min<std::size_t>(content_.size(), reply.size()),
                    reply.begin());
        settle_reply(reading_reply_, get_le16(reply.data()));
        return true;
    }

    FileHandle create_for_writing(const char* path) override {
        require_device_path(path);
        require(open_ == 0, "no file is open while another is opened");
        send_ = input_.byte();
        if ((send_ & kCreateFails) != 0) {
            pending_ = Pending::unknown;  // the command never reaches the device
            return kNoFile;
        }
        ++open_;
        return kWriteHandle;
    }
    bool write(FileHandle file, const void* data, std::uint32_t length,
               std::uint32_t& count) override {
        require(file == kWriteHandle && open_ == 1, "writes only the open command file");
        require(length > 0 && length % kPacketSize == 0, "sends are whole packets");
        const auto* packets = static_cast<const std::uint8_t*>(data);
        for (std::uint32_t at = 0; at < length; at += kPacketSize) {
            const std::uint8_t* packet = packets + at;
            require(packet[kMarkerOffset] == kPacketMarker &&
                        get_seal(packet) == crc16_xmodem(packet, kSealedLength),
                    "every packet sent is sealed");
        }
        follow_command(packets);
        count = 0;
        if ((send_ & kWriteFails) != 0) {
            return false;
        }
        count = length;
        return true;
    }
    bool close(FileHandle file) override {
        if (file == kNoFile) {
            return true;
        }
        require(open_ == 1 && (file == kReadHandle || file == kWriteHandle),
                "closes only the open file");
        --open_;
        return file != kWriteHandle || (send_ & kFlushFails) == 0;
    }

    int open_files() const { return open_; }

    // Whether the last checksum read of every block matched the table; nullopt when some
    // checksum reply followed a command that never reached the device, so that what it
    // answered is not known here.
    std::optional<bool> all_blocks_matched() const {
        if (blind_) {
            return std::nullopt;
        }
        for (std::uint32_t block = 0; block < kFlashBlockCount; ++block) {
            if (last_checksum_[block] != BlockChecksumTable[block]) {
                return false;
            }
        }
        return true;
    }

private:
    enum class Pending { none, checksum, unknown };

    static std::uint16_t get_seal(const std::uint8_t* packet) {
        return static_cast<std::uint16_t>((packet[kSealOffset] << 8) | packet[kSealOffset + 1]);
    }

    void follow_command(const std::uint8_t* packet) {
        pending_ = Pending::none;
        if (get_le16(packet + kCommandWordOffset) != kCmdBlockChecksum) {
            return;
        }
        const std::uint32_t address = get_le32(packet + kBlockAddressOffset);
        const std::uint32_t block = (address - kFlashBase) / kFlashBlockSize;
        if (address >= kFlashBase && (address - kFlashBase) % kFlashBlockSize == 0 &&
            block < kFlashBlockCount) {
            pending_ = Pending::checksum;
            pending_block_ = block;
        }
    }

    // The outcome of a status-file read that may be the reply to a checksum command.
    void settle_reply(bool status_file, std::optional<std::uint16_t> checksum) {
        if (!status_file) {
            return;
        }
        if (pending_ == Pending::checksum) {
            last_checksum_[pending_block_] = checksum;
        } else if (pending_ == Pending::unknown) {
            blind_ = true;
        }
        pending_ = Pending::none;
    }

    FuzzInput& input_;
    std::uint32_t present_;
    std::uint32_t removable_;
    int open_ = 0;
    bool reading_reply_ = false;
    bool read_fails_ = false;
    std::span<const std::uint8_t> content_;
    std::uint8_t send_ = 0;
    Pending pending_ = Pending::none;
    std::uint32_t pending_block_ = 0;
    bool blind_ = false;
    std::array<std::optional<std::uint16_t>, kFlashBlockCount> last_checksum_{};
};

}  // namespace
}  // namespace cartflash::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cartflash;
    using namespace cartflash::fuzz;
    reset_process_records();
    FuzzInput input(data, size);
    ScriptedHost host(input);
    int status = 0;
    {
        const ScopedPlatform scoped(host);
        status = run_update();
    }
    require(status == 0, "the exit status is always 0");
    require(FirmwareImage == FirmwareImageAsBuilt, "the firmware image is restored");
    require(host.open_files() == 0, "every file is closed");
    const std::string& console = host.console();
    require(ends_with(console, kExitPrompt), "the run ends at the exit prompt");
    const std::size_t successes = occurrences(console, kSuccess);
    require(successes <= 1, "success is claimed at most once");
    if (successes == 1) {
        require(host.all_blocks_matched().value_or(true),
                "success only when every block's last checksum matched");
    }
    return 0;
}
