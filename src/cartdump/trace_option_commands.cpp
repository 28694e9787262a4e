// cartdump trace (a page of 6502 code printed through the dump_page slot) and cartdump option
// (a byte through the set_option slot). Models without the slot are refused in one line, so
// that the slot's default text never reaches a user.
#include <algorithm>
#include <array>
#include <span>

#include "cartdump/commands.h"
#include "common/byte_order.h"
#include "platform/host.h"
#include "trace/trace_line.h"

namespace cartflash::cartdump {

namespace {

constexpr std::uint32_t kPcMask = 0xFFFF;         // the trace's pc is 16 bits
constexpr std::uint32_t kBankMask = 0xFFFF0000u;  // the 64 KiB block an address is in
constexpr std::uint32_t kVectorLength = 2;        // a 16-bit little-endian vector

bool read_bytes(std::uint32_t address, std::span<std::uint8_t> buffer) {
    return !host().interrupted() && read_bus(address, buffer);
}

}  // namespace

int run_trace(const Session& session) {
    const Options& options = session.options;
    const Console& console = session.console;
    const std::string name(session.model.name());
    if (!session.slots.dump_page) {
        console.error("the " + name +
                      " model has no page dump: the reader disassembles 6502 code for the "
                      "SFC, FC2, NES and PCE models only");
        return kExitFailed;
    }
    std::uint32_t address = options.address;
    if (options.reset) {
        if (!session.model.vector_is_reset()) {
            console.error("--reset: the reader keeps no reset vector address for the " + name +
                          " model (SFC, FC2 and NES only); give ADDRESS");
            return kExitFailed;
        }
        std::array<std::uint8_t, kVectorLength> vector{};
        if (!read_bytes(CartridgeTable.vector_address, vector)) {
            console.error("the cartridge reader stopped answering at " +
                          hex_address(CartridgeTable.vector_address));
            return kExitFailed;
        }
        address = (CartridgeTable.vector_address & kBankMask) | get_le16(vector.data());
        console.line("Reset vector at " + hex_address(CartridgeTable.vector_address) + ": " +
                     hex_text(get_le16(vector.data()), 4));
    }
    // A page that runs past the 64 KiB block is read on from the block's start, as the trace
    // memory (and the FC2/NES CPU bus) wraps: no byte lands outside the trace memory.
    const std::uint32_t pc = address & kPcMask;
    const std::uint32_t before_wrap = std::min(kTracePageSize, kTraceMemorySize - pc);
    const std::uint32_t wrapped = kTracePageSize - before_wrap;
    std::array<std::uint8_t, kTracePageSize> page{};
    const std::span<std::uint8_t> first(page.data(), before_wrap);
    const std::span<std::uint8_t> rest(page.data() + before_wrap, wrapped);
    if (!read_bytes(address, first) || (wrapped > 0 && !read_bytes(address & kBankMask, rest))) {
        console.error("the cartridge reader stopped answering at " + hex_address(address));
        return kExitFailed;
    }
    if (wrapped > 0) {
        console.line("The page runs past 0xFFFF: its last " + std::to_string(wrapped) +
                     " bytes are read from " + hex_address(address & kBankMask) +
                     " and placed at 0x0000, as the 64 KiB trace memory wraps");
    }
    CartridgeTable.dump_page(page.data(), pc);
    return kExitDone;
}

int run_option(const Session& session) {
    const Console& console = session.console;
    const std::string name(session.model.name());
    if (!session.slots.set_option) {
        console.error("the " + name + " model takes no option (FC2 and NES only); nothing sent");
        return kExitFailed;
    }
    if (CartridgeTable.set_option(session.options.value) == 0) {
        console.error("the cartridge reader stopped answering; the option was not sent");
        return kExitFailed;
    }
    console.line("Option " + hex_text(session.options.value, 2) + " sent");
    return kExitDone;
}

}  // namespace cartflash::cartdump
