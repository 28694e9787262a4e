// The process-wide choice of host, and the drive-letter forms every host accepts.
#include <cctype>

#include "platform/host.h"

namespace cartflash::cartdump {

namespace {

constexpr char kFirstLetter = 'A';
constexpr char kLastLetter = 'Z';

Host* ChosenHost = nullptr;  // null: the native host

}  // namespace

Host& host() {
    return ChosenHost != nullptr ? *ChosenHost : native_host();
}

void use_host(Host& chosen) {
    ChosenHost = &chosen;
}

std::optional<char> plain_drive_letter(const std::string& given) {
    if (given.empty() || given.size() > 3) {
        return std::nullopt;
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(given[0])));
    if (letter < kFirstLetter || letter > kLastLetter) {
        return std::nullopt;
    }
    if (given.size() >= 2 && given[1] != ':') {
        return std::nullopt;
    }
    if (given.size() == 3 && given[2] != '\\' && given[2] != '/') {
        return std::nullopt;
    }
    return letter;
}

}  // namespace cartflash::cartdump
