// The process-wide choice of platform, the device lock every program takes through it, the
// drive-letter forms every platform accepts, and the program's arguments in UTF-8.
#include "platform/platform.h"

#include <cctype>

#include "platform/device_lock.h"
#include "platform/program_arguments.h"

namespace cartflash {

namespace {

constexpr char kFirstLetter = 'A';
constexpr char kLastLetter = 'Z';
// The lengths of the three forms of a drive: "E", "E:" and "E:\".
constexpr std::size_t kColonForm = 2;
constexpr std::size_t kRootForm = 3;

// The one platform record of the process; null until a platform is chosen, which means the
// native one.
Platform* active_platform = nullptr;

}  // namespace

Platform& platform() {
    return active_platform != nullptr ? *active_platform : native_platform();
}

void use_platform(Platform& chosen) {
    active_platform = &chosen;
}

DeviceLock::DeviceLock() : system_(platform()) {
    if (system_.device_lock_holds_ > 0) {
        outcome_ = LockOutcome::taken;  // the process holds it already: one more taking
    } else {
        outcome_ = system_.lock_devices();
    }
    if (outcome_ == LockOutcome::taken) {
        ++system_.device_lock_holds_;
    }
}

DeviceLock::~DeviceLock() {
    if (held() && --system_.device_lock_holds_ == 0) {
        system_.unlock_devices();  // on the platform it was taken from
    }
}

std::optional<char> plain_drive_letter(std::string_view given) {
    if (given.empty() || given.size() > kRootForm) {
        return std::nullopt;
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(given[0])));
    if (letter < kFirstLetter || letter > kLastLetter) {
        return std::nullopt;
    }
    if (given.size() >= kColonForm && given[kColonForm - 1] != ':') {
        return std::nullopt;
    }
    const char root = given.size() == kRootForm ? given[kRootForm - 1] : '\\';
    if (root != '\\' && root != '/') {
        return std::nullopt;
    }
    return letter;
}

ProgramArguments::ProgramArguments(int argc, char** argv) : texts_(utf8_arguments(argc, argv)) {
    for (const std::string& text : texts_) {
        pointers_.push_back(text.c_str());
    }
    pointers_.push_back(nullptr);
}

}  // namespace cartflash
