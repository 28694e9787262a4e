// The system command group (0xF0): boot flag, reboot, update start, serial, and the flash
// block commands of the bootloader.
#include <algorithm>

#include "common/byte_order.h"
#include "device/device_link.h"

namespace cartflash {

namespace {

constexpr std::uint32_t kChecksumReplyLength = 2;

// Sends one packet with command word `word` and, where given, a 32-bit address at bytes 3-6.
std::uint32_t send_one(std::uint16_t word, std::optional<std::uint32_t> address = {}) {
    CommandPacket packet = command_packet(word);
    if (address) {
        put_le32(packet.data() + kBlockAddressField, *address);
    }
    return send_packet(packet);
}

}  // namespace

std::uint32_t set_boot_flag(std::uint32_t flag) {
    CommandPacket packet = command_packet(kCmdSetBootFlag);
    packet[kBootFlagField] = flag != 0 ? 1 : 0;
    return send_packet(packet);
}

std::uint32_t reboot_device() {
    return send_one(kCmdReboot);
}

std::uint32_t begin_update() {
    return send_one(kCmdBeginUpdate);
}

bool read_serial(std::uint8_t* buffer, std::uint32_t length) {
    if (send_one(kCmdReadSerial) == 0) {
        return false;
    }
    return read_status(kReplyOffset, buffer, length) != 0;
}

std::uint32_t erase_block(std::uint32_t address) {
    return send_one(kCmdEraseBlock, address);
}

namespace {

struct ChecksumReply {
    bool sent;
    std::optional<std::uint16_t> value;  // nothing when the status file could not be read
};

// The checksum command and its reply, read whatever the send returned.
ChecksumReply checksum_command(std::uint32_t address) {
    const bool sent = send_one(kCmdBlockChecksum, address) != 0;
    std::array<std::uint8_t, kChecksumReplyLength> reply{};
    if (read_status(kReplyOffset, reply.data(), kChecksumReplyLength) == 0) {
        return {sent, std::nullopt};
    }
    return {sent, get_le16(reply.data())};
}

}  // namespace

std::optional<std::uint16_t> read_block_checksum(std::uint32_t address) {
    const ChecksumReply reply = checksum_command(address);
    // Unsent, the status file still holds an earlier command's reply, perhaps the checksum of
    // another block that happens to equal this block's expected one.
    if (!reply.sent) {
        return std::nullopt;
    }
    return reply.value;
}

std::uint16_t block_checksum(std::uint32_t address) {
    return checksum_command(address).value.value_or(0);
}

std::uint32_t write_block(std::uint32_t address, const std::uint8_t* source, std::uint32_t length) {
    return send_chunked(length, kBlockChunkLength,
                        [&](std::uint8_t* packet, std::uint32_t offset, std::uint32_t chunk) {
                            set_command_word(packet, kCmdWriteBlock);
                            put_le32(packet + kBlockAddressField, address + offset);
                            put_le16(packet + kBlockChunkLengthField, chunk);
                            std::copy(source + offset, source + offset + chunk,
                                      packet + kBlockChunkDataField);
                        });
}

}  // namespace cartflash
