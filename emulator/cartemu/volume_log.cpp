// The volume's log: decoding packets into words, groups, operations and their fields, and the
// lines and counts of the log.
#include "emulator/cartemu/volume_log.h"

#include <array>
#include <cinttypes>
#include <cstdio>

#include "common/byte_order.h"
#include "emulator/protocol.h"

namespace cartflash::emulator {

namespace {

// Turns command packets into readable key=value text and keeps the running counts of a mounted
// volume. A packet's command word is looked up in a table that says where its address, length and
// extra byte lie, and the fields are then read from those offsets. VolumeLog's methods update the
// counts first and then pass their text to line(), which does nothing without a file, so the
// counts are the same either way. The summary prints the counts as they stand, so it belongs after
// the last request has been counted.
constexpr std::uint32_t kMicrosecondsPerMillisecond = 1000;
constexpr std::uint32_t kByteMask = 0xFF;

// A field of a packet that the log shows: where it starts and how many bytes it has (0: the
// command has no such field).
struct Field {
    std::uint32_t at;
    std::uint32_t bytes;
};
constexpr std::uint32_t kBytes16 = 2;
constexpr std::uint32_t kBytes24 = 3;
constexpr std::uint32_t kBytes32 = 4;
constexpr Field kNoField{0, 0};
// The width stored by these three helpers also selects the decoder in value_of, so a new width
// needs a case there too.
constexpr Field le16(std::uint32_t at) {
    return {at, kBytes16};
}
constexpr Field le24(std::uint32_t at) {
    return {at, kBytes24};
}
constexpr Field le32(std::uint32_t at) {
    return {at, kBytes32};
}

// A command's length: a field, or for the byte writes the one byte they carry.
struct Length {
    // A field with a nonzero width takes precedence over `fixed`; with both zero, the log shows
    // "-".
    Field field;
    std::uint32_t fixed;  // shown when there is no field; 0: no length
};
constexpr Length kNoLength{kNoField, 0};
constexpr Length kOneByte{kNoField, 1};

// One byte more that the log shows of a command, under its name, in decimal or hexadecimal.
struct Extra {
    const char* name;  // nullptr: none
    std::uint32_t at;
    bool hex;
};
constexpr Extra kNoExtra{nullptr, 0, false};

// The whole 16-bit word is the key, so commands of different groups can share an operation name
// such as "setup" or "read"; the group printed beside it tells them apart.
struct Command {
    std::uint16_t word;
    const char* operation;
    Field address;
    Length length;
    Extra extra;
};

// The commands the device knows, as its firmware reads them.
//   word              operation            address               length                 extra
constexpr std::array<Command, 21> kCommands{{
    {kSetupGbxSystem, "setup-gbx-system", kNoField, kNoLength, kNoExtra},
    {kReadSerial, "read-serial", kNoField, kNoLength, kNoExtra},
    {kSetBootFlag, "set-boot-flag", kNoField, kNoLength, {"flag", kBootFlagAt, false}},
    {kBeginUpdate, "begin-update", kNoField, kNoLength, kNoExtra},
    {kEraseBlock, "erase-block", le32(kFlashAddressAt), kNoLength, kNoExtra},
    {kBlockChecksum, "block-checksum", le32(kFlashAddressAt), kNoLength, kNoExtra},
    {kWriteBlock, "write-block", le32(kFlashAddressAt), {le16(kChunkLengthAt), 0}, kNoExtra},
    {kReboot, "reboot", kNoField, kNoLength, kNoExtra},
    {kGbxSetup, "setup", kNoField, kNoLength, kNoExtra},
    {kGbxRead, "read", le24(kGbxAddressAt), kNoLength, kNoExtra},
    {kN64Setup, "setup", kNoField, kNoLength, kNoExtra},
    {kN64Read, "read", le32(kN64AddressAt), kNoLength, kNoExtra},
    {kSfcSetup, "setup", kNoField, kNoLength, kNoExtra},
    {kSfcBankSelect, "bank-select", kNoField, kNoLength, {"bank", kSfcBankAt, false}},
    {kSfcWriteByte, "write-byte", le24(kSfcAddressAt), kOneByte, kNoExtra},
    {kFcSetup, "setup", kNoField, kNoLength, {"flag", kFcSetupFlagAt, false}},
    {kFcOption, "set-option", kNoField, kNoLength, {"option", kFcOptionAt, true}},
    {kFcWrite, "write", le16(kFcAddressAt), {le16(kFcLengthAt), 0}, kNoExtra},
    {kFcInfo, "cart-info", kNoField, kNoLength, kNoExtra},
    {kPceSetup, "setup", kNoField, kNoLength, kNoExtra},
    {kPceWriteByte, "write-byte", le24(kPceAddressAt), kOneByte, kNoExtra},
}};

// Group names are looked up apart from the commands, so a packet with an unknown operation still
// shows which group it was meant for.
struct Group {
    std::uint8_t value;
    const char* name;
};

//   group         name
constexpr std::array<Group, 6> kGroups{{
    {kSystemGroup, "system"},
    {kGbxGroup, "gbx"},
    {kN64Group, "n64"},
    {kSfcGroup, "sfc"},
    {kFcGroup, "fc"},
    {kPceGroup, "pce"},
}};

// `digits` is a minimum width filled with zeros: hex(0xF0, 4) gives "0x00F0". The longest result,
// "0x" and eight digits, fits the buffer with its terminator.
std::string hex(std::uint32_t value, int digits) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "0x%0*" PRIX32, digits, value);
    return text.data();
}

// Reads the field with its low byte first: a two-byte field holding 00 01 is 256. A width of 0
// would land in the default case and return a byte of the packet, so fields_of tests for it before
// calling.
std::uint32_t value_of(const std::uint8_t* packet, Field field) {
    switch (field.bytes) {
        case kBytes16:
            return get_le16(packet + field.at);
        case kBytes24:
            return get_le24(packet + field.at);
        case kBytes32:
            return get_le32(packet + field.at);
        default:
            return packet[field.at];
    }
}

// Builds the part of a cmd line that depends on the command. Address and length always appear, as
// "-" when the command has none, while the extra byte adds a key only for commands that have one.
std::string fields_of(const std::uint8_t* packet, const Command& command) {
    constexpr int kAddressDigits = 8;
    constexpr int kShortDigits = 4;  // a 16-bit address
    constexpr int kByteDigits = 2;
    std::string address = "-";
    std::string length = "-";
    std::string extra;
    if (command.address.bytes != 0) {
        // Only 16-bit addresses get the short form. A 24-bit one is padded to eight digits like a
        // 32-bit one, so 0x123456 shows as 0x00123456.
        address = hex(value_of(packet, command.address),
                      command.address.bytes == kBytes16 ? kShortDigits : kAddressDigits);
    }
    if (command.length.field.bytes != 0) {
        length = std::to_string(value_of(packet, command.length.field));
    } else if (command.length.fixed != 0) {
        length = std::to_string(command.length.fixed);
    }
    if (command.extra.name != nullptr) {
        const std::uint8_t byte = packet[command.extra.at];
        extra = std::string(" ") + command.extra.name + "=" +
                (command.extra.hex ? hex(byte, kByteDigits) : std::to_string(byte));
    }
    return "address=" + address + " length=" + length + extra;
}

}  // namespace

// Decodes the word even when the seal is bad or the packet did not run, since those two facts are
// shown as fields of their own at the end.
std::string describe_packet(const PacketEvent& event) {
    constexpr int kWordDigits = 4;
    constexpr int kByteDigits = 2;
    const std::uint16_t word = get_le16(event.packet.data() + kWordAt);
    // The group is the low byte of the word: 0xE4F0 gives 0xF0.
    const auto group_value = static_cast<std::uint8_t>(word & kByteMask);
    const auto operation_value = static_cast<std::uint8_t>((word >> kOperationShift) & kByteMask);

    // Group and operation start as hexadecimal numbers and are replaced by names only on a match,
    // so an unknown command is still logged with its raw values and "-" for address and length.
    std::string group = hex(group_value, kByteDigits);
    for (const Group& known : kGroups) {
        if (known.value == group_value) {
            group = known.name;
        }
    }
    std::string operation = hex(operation_value, kByteDigits);
    std::string fields = "address=- length=-";
    for (const Command& known : kCommands) {
        if (known.word == word) {
            operation = known.operation;
            fields = fields_of(event.packet.data(), known);
        }
    }
    return "word=" + hex(word, kWordDigits) + " group=" + group + " op=" + operation + " " +
           fields + " seal=" + (event.sealed ? "good" : "bad") +
           " ran=" + (event.executed ? "yes" : "no");
}

// The remainder is padded to three digits, without which 1005 microseconds would read "1.5"
// instead of "1.005".
std::string format_ms(std::uint64_t microseconds) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%" PRIu64 ".%03" PRIu64,
                  microseconds / kMicrosecondsPerMillisecond,
                  microseconds % kMicrosecondsPerMillisecond);
    return text.data();
}

VolumeLog::VolumeLog(const std::string& path) {
    // ok_ keeps its initial true here: having no log file by choice is not a failure.
    if (path.empty()) {
        return;
    }
    file_.reset(std::fopen(path.c_str(), "w"));
    ok_ = file_ != nullptr;
    if (file_) {
        // Line by line, so that the log can be followed while the volume runs and holds every
        // line written before a crash.
        std::setvbuf(file_.get(), nullptr, _IOLBF, BUFSIZ);
    }
}

// The views need not end in a null byte, so each is printed with its explicit length. The space
// before the fields is left out when there are none.
void VolumeLog::line(std::uint64_t now_us, std::string_view kind, std::string_view fields) {
    if (!file_) {
        return;
    }
    const std::string time = format_ms(now_us);
    std::fprintf(file_.get(), "%s %.*s%s%.*s\n", time.c_str(), static_cast<int>(kind.size()),
                 kind.data(), fields.empty() ? "" : " ", static_cast<int>(fields.size()),
                 fields.data());
}

// Every cmd line carries the same time as its send line, and packets are numbered from 1 in the
// order of `events`. handled_us is only printed here; request() is what adds to the total, so
// adding it here as well would count the time twice.
void VolumeLog::send(std::uint64_t now_us, std::uint32_t bytes, std::uint32_t writes,
                     std::uint64_t handled_us, std::span<const PacketEvent> events) {
    ++counts_.sends;
    line(now_us, "send",
         "bytes=" + std::to_string(bytes) + " packets=" + std::to_string(events.size()) +
             " writes=" + std::to_string(writes) + " handled_us=" + std::to_string(handled_us));
    std::size_t number = 0;
    for (const PacketEvent& event : events) {
        ++number;
        ++counts_.commands;
        if (!event.sealed) {
            ++counts_.bad_seals;
        }
        line(now_us, "cmd",
             "packet=" + std::to_string(number) + "/" + std::to_string(events.size()) + " " +
                 describe_packet(event));
    }
}

// Adds `got`, the bytes actually delivered, to the total rather than the length asked for: a
// request for 2048 that yields 512 adds 512.
void VolumeLog::read(std::uint64_t now_us, std::string_view file, std::uint64_t offset,
                     std::uint32_t length, std::uint32_t got, std::uint64_t handled_us) {
    ++counts_.reads;
    counts_.bytes_read += got;
    line(now_us, "read",
         "file=" + std::string(file) + " offset=" + std::to_string(offset) +
             " length=" + std::to_string(length) + " got=" + std::to_string(got) +
             " handled_us=" + std::to_string(handled_us));
}

// Writes no line of its own; the send line carries the number of writes its caller passes in.
void VolumeLog::write_request(std::uint32_t bytes) {
    ++counts_.writes;
    counts_.bytes_written += bytes;
}

// Meant to be called once per request of whatever kind, beside the more specific counters, which
// do not touch these two totals.
void VolumeLog::request(std::uint64_t handled_us) {
    ++counts_.requests;
    counts_.handled_us += handled_us;
}

// Leaves the counts unchanged, so they can still be read through counts() afterwards.
void VolumeLog::summary(std::uint64_t now_us, std::string_view identity, std::string_view mode) {
    const VolumeCounts& c = counts_;
    line(now_us, "summary",
         "commands=" + std::to_string(c.commands) + " bad_seals=" + std::to_string(c.bad_seals) +
             " sends=" + std::to_string(c.sends) + " writes=" + std::to_string(c.writes) +
             " reads=" + std::to_string(c.reads) + " bytes_written=" +
             std::to_string(c.bytes_written) + " bytes_read=" + std::to_string(c.bytes_read) +
             " requests=" + std::to_string(c.requests) +
             " handled_us=" + std::to_string(c.handled_us) + " identity=" + std::string(identity) +
             " mode=" + std::string(mode));
}

}  // namespace cartflash::emulator
