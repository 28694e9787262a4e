// The host around the emulated device: drives, open files, console, input and a virtual clock.
#include "emulator/emulated_platform.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "common/byte_order.h"
#include "emulator/protocol.h"

namespace cartflash::emulator {

namespace {

// Names on the device's drive. They are compared with the output of split_path(), which is
// upper-cased, so they must stay in upper case to match.
constexpr const char* kCommandFile = "CMD.CMD";
constexpr const char* kStatusFile = "T-DRIVER.DMP";
constexpr const char* kDumpFile = "DUMP.ROM";

std::string upper(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char is needed because toupper() is undefined for negative values
        // other than EOF, which a plain char above 0x7F can be.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Splits "X:\NAME" into its letter and upper-case name; nothing for any other shape.
std::optional<std::pair<char, std::string>> split_path(const char* path) {
    const std::string text = path != nullptr ? path : "";
    // At least one character must follow the root: "E:\" has three characters and is refused,
    // while "e:\cmd.cmd" yields 'E' and "CMD.CMD".
    if (text.size() < 4 || text[1] != ':' || text[2] != '\\') {
        return std::nullopt;
    }
    return std::pair{static_cast<char>(std::toupper(static_cast<unsigned char>(text[0]))),
                     upper(text.substr(3))};
}

}  // namespace

// The letter is kept as given but compared with upper-cased path letters and used as a bit index
// from 'A', so it must be an upper-case letter.
EmulatedPlatform::EmulatedPlatform(Options options)
    : letter_(options.letter),
      model_(std::move(options.device), std::move(options.state), options.mode) {}

// Replaces any drive already held under this letter. The letter and the file names must be in
// upper case, because paths are upper-cased before they are looked up here.
void EmulatedPlatform::add_drive(char letter, OtherDrive drive) {
    other_drives_[letter] = std::move(drive);
}

std::vector<std::uint16_t> EmulatedPlatform::command_words() const {
    std::vector<std::uint16_t> words;
    for (const ReceivedCommand& command : model_.commands()) {
        words.push_back(command.word);
    }
    return words;
}

std::string EmulatedPlatform::console_text() const {
    std::string text;
    for (const ConsoleWrite& write : console_) {
        text += write.text;
    }
    return text;
}

// Asks the model for the contents as of the current virtual time, so an earlier sleep_ms() can
// change the result. The size fault then cuts the end off, or pads with zeros if it asks for more
// than the model gave.
std::vector<std::uint8_t> EmulatedPlatform::status_file() {
    std::vector<std::uint8_t> file = model_.status_file(now_ms_);
    if (faults.status_size) {
        file.resize(*faults.status_size);
    }
    return file;
}

// Finds what an open for reading would see. An empty optional means the open must fail, whereas an
// empty vector is a file that opens but has no bytes. The device's own letter is tried first and
// never falls through to the other drives.
std::optional<std::vector<std::uint8_t>> EmulatedPlatform::file_contents(char letter,
                                                                         const std::string& name) {
    if (letter == letter_) {
        if (!device_present()) {
            return std::nullopt;
        }
        if (name == kStatusFile) {
            // Two empty optionals compare equal, so the has_value() test keeps an unset fault from
            // matching a checksum address that is also unset.
            const bool checksum_fault =
                faults.checksum_read_fails_at.has_value() &&
                model_.last_checksum_address() == faults.checksum_read_fails_at;
            if (faults.status_unopenable || checksum_fault) {
                return std::nullopt;
            }
            return status_file();
        }
        if (name == kDumpFile) {
            return std::vector<std::uint8_t>{};  // read live (OpenFile::live_dump)
        }
        // The command file opens but reads as empty: what was written to it goes to the model at
        // close() and isn't kept for reading back.
        if (name == kCommandFile) {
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

// ---- Platform ----------------------------------------------------------------------------

std::uint32_t EmulatedPlatform::present_drives() {
    log("present");
    std::uint32_t mask = 0;
    if (device_present()) {
        // Bit 0 stands for A, so a device at E sets bit 4, which is 0x10.
        mask |= 1u << (letter_ - 'A');
    }
    for (const auto& [letter, drive] : other_drives_) {
        mask |= 1u << (letter - 'A');
    }
    return mask;
}

bool EmulatedPlatform::is_removable(char letter) {
    log(std::string("removable ") + letter);
    if (letter == letter_) {
        return device_present();
    }
    const auto drive = other_drives_.find(letter);
    return drive != other_drives_.end() && drive->second.removable;
}

FileHandle EmulatedPlatform::open_for_reading(const char* path) {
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
    // The dump file alone is read through the model at each read(). Other files are served from
    // the snapshot taken here, so a reader that wants fresh status bytes must open the file again.
    const bool live = parts->first == letter_ && parts->second == kDumpFile;
    open_files_[handle] =
        OpenFile{parts->first, parts->second, false, 0, std::move(*contents), {}, live};
    return handle;
}

bool EmulatedPlatform::seek(FileHandle file, std::uint32_t offset) {
    log("seek " + std::to_string(offset));
    const auto open = open_files_.find(file);
    if (open == open_files_.end()) {
        return false;
    }
    // The offset isn't checked against the file's size. A later read past the end of a snapshot
    // gives zero bytes, and a later write past the end fills the gap with zeros.
    open->second.position = offset;
    return true;
}

bool EmulatedPlatform::read(FileHandle file, void* buffer, std::uint32_t length,
                            std::uint32_t& count) {
    log("read " + std::to_string(length));
    count = 0;
    const auto open = open_files_.find(file);
    if (open == open_files_.end() || open->second.writing) {
        return false;
    }
    OpenFile& f = open->second;
    // Presence is checked at each read, not just at open, so a handle opened before the drive went
    // away fails while it is gone.
    if (f.letter == letter_ && !device_present()) {
        log("read failed");
        return false;
    }
    if (f.live_dump) {
        // The position moves by the count the model returns, not by the length asked for, so a
        // short read continues where it stopped.
        count = model_.read_dump(f.position, {static_cast<std::uint8_t*>(buffer), length});
        f.position += count;
        return true;
    }
    const std::size_t size = f.snapshot.size();
    // Reading at or past the end succeeds with a count of 0, so callers must check the count as
    // well as the result. With a 600-byte snapshot, reads of 512 return 512, then 88, then 0.
    if (f.position < size) {
        count = static_cast<std::uint32_t>(std::min<std::size_t>(length, size - f.position));
        std::copy_n(f.snapshot.begin() + f.position, count, static_cast<std::uint8_t*>(buffer));
        f.position += count;
    }
    return true;
}

FileHandle EmulatedPlatform::create_for_writing(const char* path) {
    log(std::string("create ") + path);
    const auto parts = split_path(path);
    const bool device = parts && parts->first == letter_;
    const bool other = parts && other_drives_.count(parts->first) != 0;
    // Both create faults concern the device only; another drive accepts any well-formed path.
    // Names aren't checked here, so the device also accepts files that close() will later drop.
    if (!parts || (!device && !other) || (device && (!device_present() || faults.create_fails))) {
        log("create failed");
        return kNoFile;
    }
    if (other) {
        // An existing file is emptied at once, but its new contents appear only at close(). A
        // reader opening it in between gets an empty file.
        other_drives_[parts->first].files[parts->second].clear();
    }
    const FileHandle handle = next_handle_++;
    open_files_[handle] = OpenFile{parts->first, parts->second, true, 0, {}, {}, false};
    return handle;
}

bool EmulatedPlatform::write(FileHandle file, const void* data, std::uint32_t length,
                             std::uint32_t& count) {
    log("write " + std::to_string(length));
    count = 0;
    const auto open = open_files_.find(file);
    if (open == open_files_.end() || !open->second.writing) {
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    OpenFile& f = open->second;
    // The length test comes first so that the command word is read only from a write long enough
    // to hold a packet header. The word is taken from the start of this write's data, whatever the
    // file position.
    const bool word_fault = f.letter == letter_ && faults.send_fails_on.has_value() &&
                            length >= kFieldsAt &&
                            get_le16(bytes + kWordAt) == *faults.send_fails_on;
    if ((f.letter == letter_ && !device_present()) || word_fault) {
        log("write failed");
        return false;
    }
    // The bytes stay with the handle until it is closed, as a drive keeps a file's data in
    // the host's cache: the device sees nothing of a send before its close.
    if (f.written.size() < f.position + length) {
        // Grows the buffer to the end of this write and never shrinks it, so writing again at an
        // earlier position overwrites bytes in place. A first write of 4 bytes at position 100
        // leaves 104 bytes, the first 100 of them zero.
        f.written.resize(f.position + length);
    }
    std::copy_n(bytes, length, f.written.begin() + f.position);
    f.position += length;
    count = length;
    return true;
}

// Ends a handle and, for a written file, delivers its bytes. The result matters for the command
// file, since a successful write() doesn't mean the device received anything.
bool EmulatedPlatform::close(FileHandle file) {
    // Closing the handle of a failed open or create succeeds and leaves no line in the log.
    if (file == kNoFile) {
        return true;
    }
    log("close");
    const auto open = open_files_.find(file);
    if (open == open_files_.end()) {
        log("close failed");
        return false;
    }
    // The entry is taken out before delivery is tried, so the handle is gone even if the flush
    // fails, and a second close() of it reports failure.
    const OpenFile f = std::move(open->second);
    open_files_.erase(open);
    if (!f.writing) {
        return true;
    }
    if (f.letter != letter_) {
        other_drives_[f.letter].files[f.name] = f.written;
        return true;
    }
    if (f.name != kCommandFile) {
        return true;  // the device keeps no other file it is sent
    }
    // The flush: the command reaches the device now, if it is there to take it.
    ++sends_;
    // The send is counted before this test, so a flush tried while the drive is away also uses up
    // a number for flush_fails_at.
    if (!device_present() || faults.flush_fails_at == sends_) {
        log("close failed");
        return false;
    }
    model_.receive(f.written, now_ms_);
    return true;
}

LockOutcome EmulatedPlatform::lock_devices() {
    // An injected refusal comes before the real state and leaves the holder untouched.
    if (faults.lock_refused.has_value()) {
        log(*faults.lock_refused == LockOutcome::failed ? "lock failed" : "lock busy");
        return *faults.lock_refused;
    }
    // The lock isn't recursive: a platform that already holds it gets busy too.
    if (lock_->holder != nullptr) {
        log("lock busy");
        return LockOutcome::busy;
    }
    log("lock");
    lock_->holder = this;
    return LockOutcome::taken;
}

void EmulatedPlatform::unlock_devices() {
    // Only the holder can release the lock. Calling this after a refused lock_devices() does
    // nothing and isn't logged.
    if (lock_->holder != this) {
        return;
    }
    log("unlock");
    lock_->holder = nullptr;
}

void EmulatedPlatform::write_console(std::string_view text, TextColour colour) {
    console_.push_back(ConsoleWrite{colour, std::string(text)});
    if (host_ != nullptr) {
        host_->write_console(text, colour);
    }
}

int EmulatedPlatform::prompt_for_key(std::string_view prompt) {
    if (!prompt.empty()) {
        // Going through write_console() records the prompt and passes it to the host before input
        // is read. An empty prompt leaves no console record.
        write_console(prompt, TextColour::plain);
    }
    log("input");
    if (host_ != nullptr) {
        return host_->read_char();
    }
    return -1;  // no keyboard: the end of input
}

// A variable set to an empty string comes back as an empty string, distinct from the empty
// optional for an unset one.
std::optional<std::string> EmulatedPlatform::environment_variable(const char* name) {
    const auto found = environment.find(name);
    if (found == environment.end()) {
        return std::nullopt;
    }
    return found->second;
}

void EmulatedPlatform::sleep_ms(std::uint32_t milliseconds) {
    log("sleep " + std::to_string(milliseconds));
    // The virtual clock advances by the full amount whether or not a host is attached. This is the
    // time status_file() and close() hand to the model, so without a host a long wait costs no
    // real time.
    now_ms_ += milliseconds;
    if (host_ != nullptr) {
        host_->sleep_ms(milliseconds);
    }
}

}  // namespace cartflash::emulator
