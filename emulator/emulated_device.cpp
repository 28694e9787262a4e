// The emulated N64 device and the host around it.
#include "emulator/emulated_device.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace cartflash::emulator {

namespace {

// Byte 0 holds the marker, bytes 1-2 the command word, bytes 3-6 an address, bytes 7-8 a data
// length and bytes 510-511 the seal. Data starts at byte 12.
constexpr std::uint32_t kPacketSize = 512;
constexpr std::uint8_t kMarker = 0x5A;
constexpr std::uint32_t kSealOffset = 510;
constexpr std::uint32_t kChunkDataOffset = 12;
// 510 - 12 = 498 bytes, so a flash block larger than that arrives in several write packets.
constexpr std::uint32_t kChunkRoom = kSealOffset - kChunkDataOffset;  // data bytes a packet holds
constexpr std::size_t kModelKeyLength = 12;
constexpr std::uint16_t kCrcPolynomial = 0x1021;

// System commands the device firmware understands.
constexpr std::uint16_t kReadSerial = 0x04F0;
constexpr std::uint16_t kSetBootFlag = 0x07F0;
constexpr std::uint16_t kBeginUpdate = 0x0AF0;
constexpr std::uint16_t kEraseBlock = 0xE0F0;
constexpr std::uint16_t kBlockChecksum = 0xE2F0;
constexpr std::uint16_t kWriteBlock = 0xE4F0;
constexpr std::uint16_t kReboot = 0xFFF0;

constexpr const char* kCommandFile = "CMD.CMD";
constexpr const char* kStatusFile = "T-DRIVER.DMP";
constexpr const char* kDumpFile = "DUMP.ROM";

// Low byte first: the bytes F0 04 give 0x04F0. The command word, address and length are stored
// this way, while the seal has its high byte first.
std::uint32_t le16(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8);
}

std::uint32_t le32(const std::uint8_t* at) {
    return le16(at) | (le16(at + 2) << 16);
}

// The cast to unsigned char matters because toupper is undefined for negative values, which a
// plain char above 0x7F can be.
std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Splits "X:\NAME" into its letter and upper-case name; nothing for any other shape.
std::optional<std::pair<char, std::string>> split_path(const char* path) {
    // A null path becomes an empty string and so fails the shape check. The shortest path accepted
    // has one character after the backslash.
    const std::string text = path != nullptr ? path : "";
    if (text.size() < 4 || text[1] != ':' || text[2] != '\\') {
        return std::nullopt;
    }
    return std::pair{static_cast<char>(std::toupper(static_cast<unsigned char>(text[0]))),
                     upper(text.substr(3))};
}

// An old application, neither erased nor the payload being flashed.
std::vector<std::uint8_t> old_application() {
    std::vector<std::uint8_t> flash(kFlashSize);
    for (std::uint32_t i = 0; i < kFlashSize; ++i) {
        // Mixing in i >> 8 keeps the pattern from repeating every 256 bytes: byte 0 is 0x03, but
        // byte 256 is 0x03 ^ 0x01 = 0x02.
        flash[i] = static_cast<std::uint8_t>((i * 7 + 3) ^ (i >> 8));
    }
    return flash;
}

}  // namespace

// Works from the top bit down, with a start value of 0 and no final inversion. The single byte
// 0x01 is shifted up to 0x8000, and the eighth step then leaves 0x1021. Data made up of zeros
// gives 0.
std::uint16_t device_crc16(const std::uint8_t* data, std::size_t length) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= static_cast<std::uint32_t>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? (crc << 1) ^ kCrcPolynomial : crc << 1;
            crc &= 0xFFFF;
        }
    }
    return static_cast<std::uint16_t>(crc);
}

// Text longer than 16 bytes is cut and shorter text is padded with zeros, so a full-length
// identity has no terminator.
std::array<std::uint8_t, 16> identity_bytes(std::string_view text) {
    std::array<std::uint8_t, 16> bytes{};
    std::copy_n(text.begin(), std::min(text.size(), bytes.size()), bytes.begin());
    return bytes;
}

// The later initialisers read options_, not the parameter, because the parameter has already been
// moved from. They therefore rely on options_ being declared before them.
EmulatedDevice::EmulatedDevice(Options options)
    : options_(std::move(options)),
      mode_(options_.mode),
      flash_(options_.flash.empty() ? old_application() : options_.flash),
      block_writes_(kFlashBlockCount, 0),
      block_erases_(kFlashBlockCount, 0),
      current_identity_(options_.application_identity) {
    // A flash image shorter than the flash is filled up with erased bytes and a longer one is cut,
    // so block arithmetic stays inside the vector.
    flash_.resize(kFlashSize, kErased);
    // The cartridge model is settled once, from the application identity. An identity that names
    // no model leaves the device without a cartridge.
    if (const auto model = cartridge_model_for(options_.application_identity)) {
        cartridge_.emplace(*model, options_.cartridge);
    }
}

// A drive already at this letter is replaced. Paths are upper-cased before lookup, so the letter
// and the file names must be given in upper case to be found.
void EmulatedDevice::add_drive(char letter, OtherDrive drive) {
    other_drives_[letter] = std::move(drive);
}

// Lists the accepted packets in order of arrival, including those the device then ignored because
// of its mode. Packets with a bad marker or seal are not in it.
std::vector<std::uint16_t> EmulatedDevice::command_words() const {
    std::vector<std::uint16_t> words;
    for (const ReceivedCommand& command : commands_) {
        words.push_back(command.word);
    }
    return words;
}

std::string EmulatedDevice::console_text() const {
    std::string text;
    for (const ConsoleWrite& write : console_) {
        text += write.text;
    }
    return text;
}

// ---- Device state ------------------------------------------------------------------------

bool EmulatedDevice::rebooting() const {
    // This does not settle a reboot that is due, so it can stay true past the deadline until
    // mode() or device_present() is called.
    return gone_for_good_ || back_at_ms_.has_value();
}

// No timer ends a reboot. The queries call this first, and it completes the reboot once the clock
// has reached the deadline: with reboot_ms 2000, a reboot at 500 ms ends at the first query at
// 2500 ms or later.
void EmulatedDevice::settle_reboot() {
    if (!back_at_ms_ || now_ms_ < *back_at_ms_) {
        return;
    }
    back_at_ms_.reset();
    // One byte in the first block that is not erased makes the application count as valid. If an
    // update stops after erasing that block, the device comes back in the bootloader even with the
    // boot flag clear.
    const bool application_valid = std::any_of(flash_.begin(), flash_.begin() + kFlashBlockSize,
                                               [](std::uint8_t byte) { return byte != kErased; });
    // The boot flag is not cleared here, so later reboots also lead to the bootloader until a
    // command sets the flag to zero.
    mode_ = boot_flag_ || !application_valid ? Mode::bootloader : Mode::application;
}

Mode EmulatedDevice::mode() {
    settle_reboot();
    return mode_;
}

bool EmulatedDevice::device_present() {
    settle_reboot();
    return !gone_for_good_ && !back_at_ms_.has_value();
}

// The block number is not checked here. It must be below kFlashBlockCount, which execute ensures
// by testing the address first.
std::uint16_t EmulatedDevice::flash_block_checksum(std::uint32_t block) const {
    return device_crc16(flash_.data() + block * kFlashBlockSize, kFlashBlockSize);
}

std::string EmulatedDevice::identity() {
    return mode() == Mode::bootloader ? options_.bootloader_identity : current_identity_;
}

std::vector<std::uint8_t> EmulatedDevice::status_file() {
    std::vector<std::uint8_t> file(kStatusFileSize, 0);
    // The reply goes in first and the identity second, so the identity would win if they
    // overlapped. The size fault comes last and cuts the finished file or extends it with zeros.
    std::copy(reply_.begin(), reply_.end(), file.begin());
    const std::array<std::uint8_t, 16> id = identity_bytes(identity());
    std::copy(id.begin(), id.end(), file.begin() + kStatusIdentityOffset);
    if (faults.status_size) {
        file.resize(*faults.status_size);
    }
    return file;
}

std::optional<std::vector<std::uint8_t>> EmulatedDevice::file_contents(char letter,
                                                                       const std::string& name) {
    // The device's own letter is tested first, so another drive added under the same letter is not
    // reached for reading.
    if (letter == options_.letter) {
        if (!device_present()) {
            return std::nullopt;
        }
        if (name == kStatusFile) {
            // The has_value test is needed because two empty optionals compare equal. Without it
            // the status file would fail to open whenever no fault was set and no checksum had
            // just been requested.
            const bool checksum_fault = faults.checksum_read_fails_at.has_value() &&
                                        last_checksum_address_ == faults.checksum_read_fails_at;
            if (faults.status_unopenable || checksum_fault) {
                return std::nullopt;
            }
            return status_file();
        }
        if (name == kDumpFile) {
            if (cartridge_) {
                return cartridge_->dump_file();
            }
            return std::vector<std::uint8_t>(kDumpFileSize, 0);
        }
        if (name == kCommandFile) {
            // The command file can be opened for reading, but it is empty: packets written to it
            // are carried out, not stored.
            return std::vector<std::uint8_t>{};
        }
        return std::nullopt;
    }
    const auto drive = other_drives_.find(letter);
    if (drive == other_drives_.end()) {
        return std::nullopt;
    }
    const auto file = drive->second.files.find(name);
    if (file == drive->second.files.end()) {
        return std::nullopt;
    }
    return file->second;
}

// ---- Firmware ----------------------------------------------------------------------------

void EmulatedDevice::receive(const std::uint8_t* data, std::uint32_t length) {
    // One write may carry several packets. A write of 1100 bytes holds two whole packets and a
    // 76-byte tail, which counts as one bad packet.
    for (std::uint32_t at = 0; at < length; at += kPacketSize) {
        if (length - at < kPacketSize) {
            ++bad_packets_;  // a torn packet
            break;
        }
        const std::uint8_t* packet = data + at;
        const std::uint16_t seal = device_crc16(packet, kSealOffset);
        const bool sealed =
            packet[kSealOffset] == (seal >> 8) && packet[kSealOffset + 1] == (seal & 0xFF);
        // The marker test also catches a packet of zeros, whose seal would match because the
        // checksum of zeros is 0. A bad packet is skipped and those after it still run.
        if (packet[0] != kMarker || !sealed) {
            ++bad_packets_;
            continue;
        }
        execute(packet);
    }
}

void EmulatedDevice::reply(const std::uint8_t* data, std::uint32_t length) {
    // Clearing first keeps the tail of a longer earlier reply from showing behind a shorter one.
    // Commands that give no reply leave the previous one in place.
    reply_.fill(0);
    std::copy_n(data, std::min<std::size_t>(length, reply_.size()), reply_.begin());
}

// An address anywhere inside a block erases the whole block, and one outside the flash is ignored.
void EmulatedDevice::erase(std::uint32_t address) {
    if (address < kFlashBase || address >= kFlashBase + kFlashSize) {
        return;
    }
    const std::uint32_t block = (address - kFlashBase) / kFlashBlockSize;
    std::fill_n(flash_.begin() + block * kFlashBlockSize, kFlashBlockSize, kErased);
    ++block_erases_[block];
}

void EmulatedDevice::program(std::uint32_t address, const std::uint8_t* data,
                             std::uint32_t length) {
    // The range and block are worked out for each byte, so a chunk may cross a block boundary or
    // run past the end of the flash, where the excess is dropped.
    for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint32_t at = address + i;
        if (at < kFlashBase || at >= kFlashBase + kFlashSize) {
            continue;
        }
        const std::uint32_t block = (at - kFlashBase) / kFlashBlockSize;
        if (faults.block_never_verifies == block) {
            continue;  // the cells of this block do not take the write
        }
        // The host sends the image masked with the serial; NOR cells only clear bits.
        const std::uint8_t plain = data[i] ^ options_.serial[at % options_.serial.size()];
        // Programming 0xC3 over 0x3C leaves 0x00, so a block must be erased before new data can
        // read back correctly.
        flash_[at - kFlashBase] &= plain;
    }
    if (address >= kFlashBase && address < kFlashBase + kFlashSize) {
        const std::uint32_t block = (address - kFlashBase) / kFlashBlockSize;
        // A block sent in many chunks is counted once, by the chunk that starts at its first byte.
        // The count rises even when the verify fault made the block refuse the data.
        if ((address - kFlashBase) % kFlashBlockSize == 0) {
            ++block_writes_[block];
        }
    }
}

void EmulatedDevice::execute(const std::uint8_t* packet) {
    ReceivedCommand command{static_cast<std::uint16_t>(le16(packet + 1)), {}};
    std::copy_n(packet, kPacketSize, command.packet.begin());
    commands_.push_back(command);
    // The command that reaches the limit is still recorded and carried out below. The device is
    // found missing at the next access.
    if (faults.unplugged_after && commands_.size() >= *faults.unplugged_after) {
        gone_for_good_ = true;
    }
    // mode_ is read without settling a reboot. That is enough on the path through write(), which
    // calls device_present() before handing over the packets.
    const bool flashing = mode_ == Mode::bootloader && update_started_;
    if (command.word != kBlockChecksum) {
        last_checksum_address_.reset();
    }

    switch (command.word) {
        case kSetBootFlag:
            boot_flag_ = packet[4] != 0;
            break;
        case kReboot:
            ++reboots_;
            // Erase and write commands are ignored after a reboot until the bootloader receives a
            // new begin command.
            update_started_ = false;
            if (faults.stays_away_after_reboot) {
                gone_for_good_ = true;
            } else {
                // mode_ keeps its old value until settle_reboot runs, so packets that follow the
                // reboot in the same write are still handled in the old mode.
                back_at_ms_ = now_ms_ + options_.reboot_ms;
            }
            break;
        case kBeginUpdate:
            if (mode_ == Mode::bootloader) {
                update_started_ = true;
            }
            break;
        case kReadSerial:
            reply(options_.serial.data(), static_cast<std::uint32_t>(options_.serial.size()));
            break;
        case kEraseBlock:
            if (flashing) {
                erase(le32(packet + 3));
            }
            break;
        case kBlockChecksum:
            if (mode_ == Mode::bootloader) {
                const std::uint32_t address = le32(packet + 3);
                // The address is kept before the range test, so the read fault can also be set for
                // an address outside the flash. Such an address leaves the earlier reply standing.
                last_checksum_address_ = address;
                if (address >= kFlashBase && address < kFlashBase + kFlashSize) {
                    const std::uint32_t block = (address - kFlashBase) / kFlashBlockSize;
                    const std::uint16_t sum = flash_block_checksum(block);
                    const std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(sum),
                                                            static_cast<std::uint8_t>(sum >> 8)};
                    reply(bytes.data(), 2);
                }
            }
            break;
        case kWriteBlock:
            if (flashing) {
                // A packet that claims 600 bytes is cut to 498, which keeps the seal and whatever
                // lies behind the packet out of the flash.
                const std::uint32_t length = std::min(le16(packet + 7), kChunkRoom);
                program(le32(packet + 3), packet + kChunkDataOffset, length);
                // An application written by the bootloader is the new version.
                current_identity_ = options_.application_identity.substr(0, kModelKeyLength) +
                                    std::to_string(options_.new_version);
            }
            break;
        default:
            // Cartridge commands, carried out by the cartridge while the application runs.
            if (cartridge_ && mode_ == Mode::application) {
                const std::vector<std::uint8_t> answer = cartridge_->execute(packet);
                if (!answer.empty()) {
                    reply(answer.data(), static_cast<std::uint32_t>(answer.size()));
                }
            }
            break;
    }
}

// ---- Platform ----------------------------------------------------------------------------

std::uint32_t EmulatedDevice::present_drives() {
    log("present");
    std::uint32_t mask = 0;
    if (device_present()) {
        // Bit 0 stands for drive A, so D gives 1 << 3 = 8. Letters must lie in A..Z for the shift
        // to make sense.
        mask |= 1u << (options_.letter - 'A');
    }
    for (const auto& [letter, drive] : other_drives_) {
        mask |= 1u << (letter - 'A');
    }
    return mask;
}

bool EmulatedDevice::is_removable(char letter) {
    log(std::string("removable ") + letter);
    if (letter == options_.letter) {
        return device_present();
    }
    const auto drive = other_drives_.find(letter);
    return drive != other_drives_.end() && drive->second.removable;
}

FileHandle EmulatedDevice::open_for_reading(const char* path) {
    log(std::string("open ") + path);
    const auto parts = split_path(path);
    if (!parts) {
        log("open failed");
        return kNoFile;
    }
    auto contents = file_contents(parts->first, parts->second);
    if (!contents) {
        log("open failed");
        return kNoFile;
    }
    const FileHandle handle = next_handle_++;
    // The contents are fixed at opening. To see the reply to a later command, the host must open
    // the status file again.
    open_files_[handle] = OpenFile{parts->first, parts->second, false, 0, std::move(*contents)};
    return handle;
}

bool EmulatedDevice::seek(FileHandle file, std::uint32_t offset) {
    log("seek " + std::to_string(offset));
    const auto open = open_files_.find(file);
    if (open == open_files_.end()) {
        return false;
    }
    // Any offset is accepted, even one past the end; the next read then succeeds with a count of
    // 0.
    open->second.position = offset;
    return true;
}

bool EmulatedDevice::read(FileHandle file, void* buffer, std::uint32_t length,
                          std::uint32_t& count) {
    log("read " + std::to_string(length));
    count = 0;
    const auto open = open_files_.find(file);
    if (open == open_files_.end() || open->second.writing) {
        return false;
    }
    OpenFile& f = open->second;
    // The snapshot is still in memory, but the read must fail while the device is away, as on a
    // real drive that has gone.
    if (f.letter == options_.letter && !device_present()) {
        log("read failed");
        return false;
    }
    const std::size_t size = f.snapshot.size();
    if (f.position < size) {
        count = static_cast<std::uint32_t>(std::min<std::size_t>(length, size - f.position));
        std::copy_n(f.snapshot.begin() + f.position, count, static_cast<std::uint8_t*>(buffer));
        f.position += count;
    }
    // The end of the file is a success with a count of 0, not an error, so callers have to check
    // the count.
    return true;
}

FileHandle EmulatedDevice::create_for_writing(const char* path) {
    log(std::string("create ") + path);
    const auto parts = split_path(path);
    const bool device = parts && parts->first == options_.letter;
    const bool other = parts && other_drives_.count(parts->first) != 0;
    // The creation fault and the presence test apply to the device's letter alone. Any file name
    // is accepted there.
    if (!parts || (!device && !other) || (device && (!device_present() || faults.create_fails))) {
        log("create failed");
        return kNoFile;
    }
    if (other) {
        other_drives_[parts->first].files[parts->second].clear();
    }
    const FileHandle handle = next_handle_++;
    open_files_[handle] = OpenFile{parts->first, parts->second, true, 0, {}};
    return handle;
}

bool EmulatedDevice::write(FileHandle file, const void* data, std::uint32_t length,
                           std::uint32_t& count) {
    log("write " + std::to_string(length));
    count = 0;
    const auto open = open_files_.find(file);
    if (open == open_files_.end() || !open->second.writing) {
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    OpenFile& f = open->second;
    if (f.letter != options_.letter) {
        // Each write replaces the whole file, so what remains is the data of the last one.
        other_drives_[f.letter].files[f.name].assign(bytes, bytes + length);
        count = length;
        return true;
    }
    // The length test protects the read of bytes 1 and 2. Just the first packet's command word is
    // compared, even if the write carries more.
    const bool word_fault =
        faults.send_fails_on.has_value() && length >= 3 && le16(bytes + 1) == *faults.send_fails_on;
    if (!device_present() || word_fault) {
        log("write failed");
        return false;
    }
    // Data for other names on the device is accepted and dropped. The full length is reported even
    // if packets were rejected, so the host has to learn the outcome from the status file.
    if (f.name == kCommandFile) {
        receive(bytes, length);
    }
    count = length;
    return true;
}

void EmulatedDevice::close(FileHandle file) {
    // Closing a handle from a failed open does nothing and leaves no entry in the log.
    if (file == kNoFile) {
        return;
    }
    log("close");
    open_files_.erase(file);
}

int EmulatedDevice::format(char* buffer, std::size_t capacity, const char* text,
                           std::va_list args) {
    // The host's own message formatter, so that its conversions are the ones tested.
    return native_platform().format(buffer, capacity, text, args);
}

void EmulatedDevice::write_console(std::string_view text, TextColour colour) {
    // Text is recorded whether or not a host is attached, so console_text() works in both cases.
    console_.push_back(ConsoleWrite{colour, std::string(text)});
    if (host_ != nullptr) {
        host_->write_console(text, colour);
    }
}

int EmulatedDevice::read_char() {
    log("input");
    if (host_ != nullptr) {
        return host_->read_char();
    }
    if (input_position_ >= input_.size()) {
        return -1;
    }
    // The cast keeps a 0xFF input byte at 255, distinct from the -1 that marks the end of input.
    return static_cast<unsigned char>(input_[input_position_++]);
}

void EmulatedDevice::sleep_ms(std::uint32_t milliseconds) {
    log("sleep " + std::to_string(milliseconds));
    // Emulated time moves forward here, which is what lets a pending reboot finish. Without a host
    // the call returns at once, so waits cost no real time.
    now_ms_ += milliseconds;
    if (host_ != nullptr) {
        host_->sleep_ms(milliseconds);
    }
}

}  // namespace cartflash::emulator
