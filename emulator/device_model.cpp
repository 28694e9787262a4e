// The emulated N64 device: the firmware's handling of the system commands, flash, reboot and
// power, and the cartridge commands handed to the cartridge in the slot.
#include "emulator/device_model.h"

#include <algorithm>

#include "common/byte_order.h"

namespace cartflash::emulator {

namespace {

// Emulates the N64 device's firmware as a state machine driven by closed command files and by
// times the caller passes in. Each file goes through receive, which cuts it into packets, checks
// their seals, applies the power faults and hands the good ones to execute. That changes flash,
// boot flag, reply or mode, and the status and dump files are then built from what it left.
// Reboots finish lazily: nothing happens when the time is up until a call that takes the time
// settles them. PersistentState outlives a power cut, while boot and power_off reset the session
// state.
constexpr std::uint32_t kChecksumReplyLength = 2;
constexpr std::uint16_t kCrcPolynomial = 0x1021;
constexpr std::uint32_t kCrcTopBit = 0x8000;
constexpr std::uint32_t kCrcMask = 0xFFFF;
constexpr std::uint32_t kByteMask = 0xFF;
constexpr int kBitsPerByte = 8;

// The persistent state file.
constexpr std::string_view kStateMagic = "CARTEMU1";
// Each offset builds on the one before, so the order here is the file format: serial at 8, boot
// flag at 16, identity at 17, flash at 33, 30,753 bytes in all.
constexpr std::size_t kStateSerialAt = kStateMagic.size();
constexpr std::size_t kStateBootFlagAt = kStateSerialAt + kSerialSize;
constexpr std::size_t kStateIdentityAt = kStateBootFlagAt + 1;
constexpr std::size_t kStateFlashAt = kStateIdentityAt + kIdentitySize;
constexpr std::size_t kStateSize = kStateFlashAt + kFlashSize;

// The lower bound is tested first because the unsigned subtraction would wrap for an address below
// the base. Flash runs from 0x08004000 to 0x0800B7FF.
bool in_flash(std::uint32_t address) {
    return address >= kFlashBase && address - kFlashBase < kFlashSize;
}

// The address must already have passed in_flash, or the result is no valid block. 0x08004405 is
// 1029 bytes in, so block 1.
std::uint32_t block_of(std::uint32_t address) {
    return (address - kFlashBase) / kFlashBlockSize;
}

// The seal covers everything before kSealAt, marker included, and is stored high byte first. The
// caller must supply a whole packet.
bool is_sealed(const std::uint8_t* packet) {
    const std::uint16_t seal = device_crc16(packet, kSealAt);
    return packet[0] == kMarker && packet[kSealAt] == (seal >> kBitsPerByte) &&
           packet[kSealAt + 1] == (seal & kByteMask);
}

}  // namespace

// The register starts at 0, so no data gives 0. A single byte 0x01 enters as 0x0100, reaches
// 0x8000 after seven shifts, and the eighth shifts that bit out and leaves 0x1021.
std::uint16_t device_crc16(const std::uint8_t* data, std::size_t length) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= static_cast<std::uint32_t>(data[i]) << kBitsPerByte;
        for (int bit = 0; bit < kBitsPerByte; ++bit) {
            crc = (crc & kCrcTopBit) != 0 ? (crc << 1) ^ kCrcPolynomial : crc << 1;
            crc &= kCrcMask;
        }
    }
    return static_cast<std::uint16_t>(crc);
}

// Longer text is cut at 16 bytes, and text of exactly 16 has no terminating zero, so readers must
// stop at the field's end too.
std::array<std::uint8_t, kIdentitySize> identity_bytes(std::string_view text) {
    std::array<std::uint8_t, kIdentitySize> bytes{};
    std::copy_n(text.begin(), std::min(text.size(), bytes.size()), bytes.begin());
    return bytes;
}

std::vector<std::uint8_t> old_application() {
    std::vector<std::uint8_t> flash(kFlashSize);
    for (std::uint32_t i = 0; i < kFlashSize; ++i) {
        // Mixing in the upper bits of i keeps the 256-byte pages from being equal: byte 0 is 0x03,
        // byte 256 is 0x02.
        flash[i] = static_cast<std::uint8_t>((i * 7 + 3) ^ (i >> kBitsPerByte));
    }
    return flash;
}

std::vector<std::uint8_t> encode_state(const PersistentState& state) {
    std::vector<std::uint8_t> bytes(kStateSize, 0);
    std::copy(kStateMagic.begin(), kStateMagic.end(), bytes.begin());
    std::copy(state.serial.begin(), state.serial.end(), bytes.begin() + kStateSerialAt);
    bytes[kStateBootFlagAt] = state.boot_flag ? 1 : 0;
    const auto identity = identity_bytes(state.application_identity);
    std::copy(identity.begin(), identity.end(), bytes.begin() + kStateIdentityAt);
    std::copy_n(state.flash.begin(), std::min<std::size_t>(state.flash.size(), kFlashSize),
                bytes.begin() + kStateFlashAt);
    return bytes;
}

std::optional<PersistentState> decode_state(std::span<const std::uint8_t> bytes) {
    // The exact size is checked first, so every fixed offset read below is in range.
    if (bytes.size() != kStateSize ||
        !std::equal(kStateMagic.begin(), kStateMagic.end(), bytes.begin())) {
        return std::nullopt;
    }
    PersistentState state;
    std::copy_n(bytes.begin() + kStateSerialAt, kSerialSize, state.serial.begin());
    state.boot_flag = bytes[kStateBootFlagAt] != 0;
    const auto identity = bytes.subspan(kStateIdentityAt, kIdentitySize);
    // The identity ends at its first zero, or after all 16 bytes when there is none.
    state.application_identity.assign(identity.begin(),
                                      std::find(identity.begin(), identity.end(), 0));
    state.flash.assign(bytes.begin() + kStateFlashAt, bytes.end());
    return state;
}

DeviceModel::DeviceModel(DeviceConfig config, PersistentState state, std::optional<Mode> mode)
    : config_(std::move(config)),
      state_(std::move(state)),
      block_writes_(kFlashBlockCount, 0),
      block_erases_(kFlashBlockCount, 0) {
    // Gives flash its full size whatever the state held, padding with erased bytes; the block
    // arithmetic elsewhere relies on it.
    state_.flash.resize(kFlashSize, kErased);
    // The model comes from the configured identity, not from the one in the persistent state.
    if (const auto kind = cartridge_kind_for(config_.application_identity)) {
        cartridge_.emplace(*kind, config_.cartridge);
    }
    // Boot runs even when a mode is given, since it also resets the session; the given mode then
    // replaces its choice until the next boot.
    boot();
    if (mode) {
        mode_ = *mode;
    }
}

// ---- Power and reboot ----------------------------------------------------------------------

// The bootloader starts the application unless the boot flag asks it to stay, or block 0 is
// erased (an update that has not finished leaves it so).
void DeviceModel::boot() {
    const auto block0 = state_.flash.begin();
    // One byte other than 0xFF anywhere in block 0 is enough to count as an application; the other
    // blocks are not looked at.
    const bool application_valid = std::any_of(block0, block0 + kFlashBlockSize,
                                               [](std::uint8_t byte) { return byte != kErased; });
    mode_ = state_.boot_flag || !application_valid ? Mode::bootloader : Mode::application;
    update_started_ = false;
    reply_.fill(0);
    last_checksum_address_.reset();
    // The power faults count from here, so packet numbers start again at 1 after each boot.
    packets_since_power_on_ = 0;
}

void DeviceModel::power_off() {
    powered_ = false;
    // Dropping the pending reboot keeps settle_reboot from booting a device that has no power.
    back_at_ms_.reset();
    update_started_ = false;
    reply_.fill(0);
    last_checksum_address_.reset();
}

void DeviceModel::power_on() {
    powered_ = true;
    // A power cycle is what brings back a device that stayed away after a reboot command.
    gone_for_good_ = false;
    boot();
}

// Boots once the deadline is reached, and clears it first so later calls do not boot again. With
// 1500 ms, a reboot commanded at 1000 is still pending at 2499 and boots at 2500. Until then mode_
// keeps its old value.
void DeviceModel::settle_reboot(std::uint64_t now_ms) {
    if (!back_at_ms_ || now_ms < *back_at_ms_) {
        return;
    }
    back_at_ms_.reset();
    boot();
}

bool DeviceModel::rebooting(std::uint64_t now_ms) {
    settle_reboot(now_ms);
    return gone_for_good_ || back_at_ms_.has_value();
}

bool DeviceModel::present(std::uint64_t now_ms) {
    return powered_ && !rebooting(now_ms);
}

Mode DeviceModel::mode(std::uint64_t now_ms) {
    settle_reboot(now_ms);
    return mode_;
}

std::string DeviceModel::identity(std::uint64_t now_ms) {
    return mode(now_ms) == Mode::bootloader ? config_.bootloader_identity
                                            : state_.application_identity;
}

// The block is not range-checked: it must be below kFlashBlockCount.
std::uint16_t DeviceModel::flash_block_checksum(std::uint32_t block) const {
    return device_crc16(state_.flash.data() + block * kFlashBlockSize, kFlashBlockSize);
}

// ---- Files ---------------------------------------------------------------------------------

std::vector<std::uint8_t> DeviceModel::status_file(std::uint64_t now_ms) {
    std::vector<std::uint8_t> file(kStatusFileSize, 0);
    std::copy(reply_.begin(), reply_.end(), file.begin());
    const auto id = identity_bytes(identity(now_ms));
    std::copy(id.begin(), id.end(), file.begin() + kStatusIdentityOffset);
    return file;
}

std::uint64_t DeviceModel::dump_size() const {
    return cartridge_ ? cartridge_->dump_size() : kDumpFileSize;
}

std::uint32_t DeviceModel::read_dump(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    if (cartridge_) {
        return cartridge_->read_dump(offset, buffer);
    }
    // Returning here also keeps the subtraction below from wrapping. A 64-byte read at 0xFFF0
    // yields the last 16 bytes.
    if (offset >= kDumpFileSize) {
        return 0;
    }
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(buffer.size(), kDumpFileSize - offset));
    std::fill_n(buffer.begin(), count, 0);
    return count;
}

std::vector<PacketEvent> DeviceModel::receive(std::span<const std::uint8_t> data,
                                              std::uint64_t now_ms) {
    // Settled once for the whole file. A reboot command inside it therefore leaves the packets
    // after it sealed but not executed, even with a reboot time of 0.
    settle_reboot(now_ms);
    std::vector<PacketEvent> events;
    for (std::size_t at = 0; at < data.size(); at += kPacketSize) {
        PacketEvent event;
        // Only the last packet can be short; it then fails the seal test below and counts as bad.
        event.length =
            static_cast<std::uint32_t>(std::min<std::size_t>(kPacketSize, data.size() - at));
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), event.length,
                    event.packet.begin());
        event.sealed = event.length == kPacketSize && is_sealed(event.packet.data());
        if (!event.sealed) {
            ++bad_packets_;
        } else if (powered_ && !gone_for_good_ && !back_at_ms_) {
            // Counted before the faults are compared, so the first good packet is number 1.
            // Packets arriving without power or during a reboot are not counted.
            ++packets_since_power_on_;
            // An unset fault compares unequal to any count. With power_lost_before at 3 and
            // torn_bytes at 100, packets 1 and 2 run whole, packet 3 writes at most 100 data
            // bytes, and power then goes.
            const bool cut_before = faults.power_lost_before == packets_since_power_on_;
            if (cut_before && faults.torn_bytes) {
                execute(event.packet.data(), now_ms, faults.torn_bytes);
                event.executed = true;
            } else if (!cut_before) {
                execute(event.packet.data(), now_ms, std::nullopt);
                event.executed = true;
            }
            if (cut_before || faults.power_lost_after == packets_since_power_on_) {
                // Power faults fire once. Left set, they would strike again after power-on, when
                // the count restarts.
                faults.power_lost_before.reset();
                faults.power_lost_after.reset();
                faults.torn_bytes.reset();
                power_off();
            }
        }
        events.push_back(event);
    }
    return events;
}

// ---- Firmware ------------------------------------------------------------------------------

void DeviceModel::reply(const std::uint8_t* data, std::uint32_t length) {
    // Cleared first so that a short reply shows no tail of a longer earlier one.
    reply_.fill(0);
    std::copy_n(data, std::min<std::size_t>(length, reply_.size()), reply_.begin());
}

void DeviceModel::erase(std::uint32_t address) {
    if (!in_flash(address)) {
        return;
    }
    const std::uint32_t block = block_of(address);
    // Any address inside a block erases all of it.
    std::fill_n(state_.flash.begin() + block * kFlashBlockSize, kFlashBlockSize, kErased);
    ++block_erases_[block];
}

void DeviceModel::program(std::uint32_t address, const std::uint8_t* data, std::uint32_t length) {
    for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint32_t at = address + i;
        // Tested byte by byte, so a write that crosses the end of flash still programs the part
        // inside.
        if (!in_flash(at) || faults.block_never_verifies == block_of(at)) {
            continue;  // outside flash, or cells that do not take the write
        }
        // The host sends the image masked with the serial; NOR cells only clear bits.
        const std::uint8_t plain = data[i] ^ state_.serial[at % kSerialSize];
        // Over an erased 0xFF the byte lands as sent; 0xF0 over 0x3C leaves 0x30, which is why a
        // block needs erasing before it is rewritten.
        state_.flash[at - kFlashBase] &= plain;
    }
    // Only the chunk that starts on a block boundary counts, so a block sent in several chunks is
    // one write.
    if (in_flash(address) && (address - kFlashBase) % kFlashBlockSize == 0) {
        ++block_writes_[block_of(address)];
    }
}

void DeviceModel::execute(const std::uint8_t* packet, std::uint64_t now_ms,
                          std::optional<std::uint32_t> data_limit) {
    ReceivedCommand command{get_le16(packet + kWordAt), {}};
    std::copy_n(packet, kPacketSize, command.packet.begin());
    // Recorded before the mode is considered, so the list also holds commands the firmware then
    // ignores.
    commands_.push_back(command);
    // Erase and write need both the bootloader and an earlier begin-update command in this
    // session; otherwise they do nothing.
    const bool flashing = mode_ == Mode::bootloader && update_started_;
    if (command.word != kBlockChecksum) {
        last_checksum_address_.reset();
    }

    switch (command.word) {
        case kSetBootFlag:
            state_.boot_flag = packet[kBootFlagAt] != 0;
            break;
        case kReboot:
            ++reboots_;
            update_started_ = false;
            if (faults.stays_away_after_reboot) {
                gone_for_good_ = true;
            } else {
                // Only the deadline is set here; the new mode is chosen by boot when the reboot
                // settles.
                back_at_ms_ = now_ms + config_.reboot_ms;
            }
            break;
        case kBeginUpdate:
            if (mode_ == Mode::bootloader) {
                update_started_ = true;
            }
            break;
        case kReadSerial:
            reply(state_.serial.data(), kSerialSize);
            break;
        case kEraseBlock:
            if (flashing) {
                erase(get_le32(packet + kFlashAddressAt));
            }
            break;
        case kBlockChecksum:
            if (mode_ == Mode::bootloader) {
                const std::uint32_t address = get_le32(packet + kFlashAddressAt);
                // Kept even for an address outside flash, where no checksum is made and the
                // previous reply stays.
                last_checksum_address_ = address;
                if (in_flash(address)) {
                    std::array<std::uint8_t, kChecksumReplyLength> bytes{};
                    put_le16(bytes.data(), flash_block_checksum(block_of(address)));
                    reply(bytes.data(), kChecksumReplyLength);
                }
            }
            break;
        case kWriteBlock:
            if (flashing) {
                // The smallest of the declared length, the packet's room and the torn-write limit.
                // Without a limit kChunkRoom stands in and changes nothing; the cap keeps the read
                // inside the packet.
                const std::uint32_t length =
                    std::min({static_cast<std::uint32_t>(get_le16(packet + kChunkLengthAt)),
                              kChunkRoom, data_limit.value_or(kChunkRoom)});
                program(get_le32(packet + kFlashAddressAt), packet + kChunkDataAt, length);
                // An application written by the bootloader is the new version.
                state_.application_identity =
                    config_.application_identity.substr(0, kModelKeyLength) +
                    std::to_string(config_.new_version);
            }
            break;
        default:
            // Cartridge commands, carried out by the cartridge while the application runs.
            if (cartridge_ && mode_ == Mode::application) {
                const std::vector<std::uint8_t> answer = cartridge_->execute(packet);
                // An empty answer means the command has no reply, so the status file keeps the
                // previous one.
                if (!answer.empty()) {
                    reply(answer.data(), static_cast<std::uint32_t>(answer.size()));
                }
            }
            break;
    }
}

}  // namespace cartflash::emulator
