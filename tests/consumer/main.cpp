// A user of the installed cartflash access layer: attaches the device and uses the handler
// slots of CartridgeTable.
//
//   cartflash_consumer                              no device: attach fails, every slot keeps
//                                                   its default
//   cartflash_consumer LETTER EXPECTED [ADDRESS]    attaches drive LETTER and reads as many
//                                                   bytes as the file EXPECTED holds through
//                                                   the read slot (at ADDRESS, by default the
//                                                   model's rom_base) and compares them
// Exit status 0 when everything is as expected; otherwise a line on standard error says what
// differs and the status is 1 (2 for bad arguments).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

// Every public header, the ones this program needs and the rest, so that each is known to
// compile on its own from the installed tree.
#include "cartridge/cartridge_table.h"
#include "common/byte_order.h"
#include "common/print_out.h"
#include "device/command_packet.h"
#include "device/device_link.h"
#include "platform/platform.h"
#include "trace/opcode_table.h"
#include "trace/trace_line.h"

namespace {

constexpr int kMismatch = 1;
constexpr int kBadArguments = 2;
// A read of this much is plenty to tell the device's data apart from anything else.
constexpr std::uint32_t kMaxExpectedLength = 65536;
constexpr std::uint8_t kJumpAbsolute = 0x4C;  // 6502 JMP $hhll: three bytes
constexpr std::uint32_t kJumpLength = 3;

const char kUsage[] =
    "usage: cartflash_consumer [LETTER EXPECTED-FILE [ADDRESS]]\n"
    "  without arguments: no device must be attached, every slot must keep its default\n"
    "  LETTER: the device's drive; EXPECTED-FILE: the bytes the read slot must give;\n"
    "  ADDRESS: where to read (decimal or 0x...), by default the model's rom_base\n";

int fail(const char* what) {
    std::fprintf(stderr, "cartflash_consumer: %s\n", what);
    return kMismatch;
}

int bad_arguments(const char* what) {
    std::fprintf(stderr, "cartflash_consumer: %s (try --help)\n", what);
    return kBadArguments;
}

std::optional<std::uint32_t> parse_address(const char* text) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Without a device: attach fails and every slot answers with its default, which prints the
// two lines of an uninitialised table and gives 0.
int check_without_device() {
    if (cartflash::attach_device(0, 0)) {
        return fail("attach_device(0, 0) found a device; run this where none is plugged in");
    }
    const cartflash::CartridgeSlots& slots = cartflash::CartridgeTable;
    std::uint8_t byte = 0;
    if (slots.read == nullptr || slots.read(0, &byte, 1) != 0) {
        return fail("the read slot does not give 0");
    }
    if (slots.write == nullptr || slots.write(0, &byte, 1) != 0) {
        return fail("the write slot does not give 0");
    }
    if (slots.set_option == nullptr || slots.set_option(1) != 0) {
        return fail("the set_option slot does not give 0");
    }
    if (slots.dump_page == nullptr || slots.dump_page(&byte, 0) != 0) {
        return fail("the dump_page slot does not give 0");
    }
    if (slots.show_cart_info == nullptr || slots.reserved == nullptr) {
        return fail("an information slot is empty");
    }
    slots.show_cart_info();
    slots.reserved();
    if (cartflash::DeviceIdentity[0] != '\0') {
        return fail("DeviceIdentity is not empty without a device");
    }
    // The disassembler comes along with the cartridge layer.
    cartflash::TraceMemory[0] = kJumpAbsolute;
    if (cartflash::format_trace_line(0, nullptr) != kJumpLength) {
        return fail("the trace disassembler does not take JMP $hhll as three bytes");
    }
    return 0;
}

int check_read(char letter, const char* expected_path, const char* address_text) {
    std::ifstream file(expected_path, std::ios::binary);
    if (!file) {
        return bad_arguments("the expected-bytes file can't be read");
    }
    const std::vector<std::uint8_t> expected{std::istreambuf_iterator<char>(file),
                                             std::istreambuf_iterator<char>()};
    if (expected.empty() || expected.size() > kMaxExpectedLength) {
        return bad_arguments("the expected-bytes file must hold 1 to 65536 bytes");
    }
    std::optional<std::uint32_t> address;
    if (address_text != nullptr && !(address = parse_address(address_text))) {
        return bad_arguments("ADDRESS is not a 32-bit number");
    }

    if (!cartflash::attach_device(letter, 0)) {
        return fail("no known device on that drive");
    }
    const std::uint32_t at = address.value_or(cartflash::CartridgeTable.rom_base);
    const auto length = static_cast<std::uint32_t>(expected.size());
    std::vector<std::uint8_t> data(expected.size());
    const std::uint32_t count = cartflash::CartridgeTable.read(at, data.data(), length);
    if (count != length) {
        std::fprintf(stderr, "cartflash_consumer: the read slot gave %u of %u bytes at 0x%08X\n",
                     static_cast<unsigned>(count), static_cast<unsigned>(length),
                     static_cast<unsigned>(at));
        return kMismatch;
    }
    const auto differs = std::mismatch(data.begin(), data.end(), expected.begin());
    if (differs.first != data.end()) {
        std::fprintf(stderr, "cartflash_consumer: byte %u read at 0x%08X is %02X, not %02X\n",
                     static_cast<unsigned>(differs.first - data.begin()), static_cast<unsigned>(at),
                     *differs.first, *differs.second);
        return kMismatch;
    }
    cartflash::print_out("read %d bytes at 0x%08X as expected\n", static_cast<int>(length), at);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 1) {
        return check_without_device();
    }
    if (argc < 3 || argc > 4) {
        return bad_arguments("give no arguments, or LETTER EXPECTED-FILE [ADDRESS]");
    }
    const std::string_view letter(argv[1]);
    if (letter.size() != 1 || std::isalpha(static_cast<unsigned char>(letter[0])) == 0) {
        return bad_arguments("LETTER must be one drive letter");
    }
    return check_read(static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0]))),
                      argv[2], argc == 4 ? argv[3] : nullptr);
}
