// Fuzzes the 6502 trace-line formatter and the page dump over any memory image, any pc and
// any dump position, values above 0xFFFF included.
//
// Input: pc (4 bytes, little-endian), dump position (4 bytes), then memory bytes, laid into
// the zeroed memory image from pc's address on (wrapping at 64 KiB); the first 256 of them are
// also the page the dump copies in.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_input.h"
#include "platform/platform.h"
#include "tests/support/null_platform.h"
#include "trace/trace_line.h"

namespace cartflash::fuzz {
namespace {

constexpr std::uint32_t kAddressMask = kTraceMemorySize - 1;
constexpr std::uint32_t kLinesPerRun = 32;    // enough to walk past the bytes of most inputs
constexpr std::size_t kLineBufferSize = 300;  // far more than a line needs, to see overruns
constexpr std::size_t kAddressColumn = 4;     // every line starts with the address, %04X
constexpr std::uint32_t kLongestInstruction = 3;

void check_line(std::uint32_t pc) {
    std::array<char, kLineBufferSize> line{};
    line.fill('\x7f');  // no zero byte, so a line without a terminator shows
    const std::uint32_t length = format_trace_line(pc, line.data());
    require(length >= 1 && length <= kLongestInstruction, "instruction length is 1, 2 or 3");
    require(format_trace_line(pc, nullptr) == length, "the length alone is the same length");
    const char* end = static_cast<const char*>(std::memchr(line.data(), '\0', line.size()));
    require(end != nullptr && end - line.data() < static_cast<long>(kTraceLineCapacity),
            "a trace line fits its capacity with its zero byte");
    std::array<char, kAddressColumn + 1> address{};
    std::snprintf(address.data(), address.size(), "%04X", pc & kAddressMask);
    require(std::memcmp(line.data(), address.data(), kAddressColumn) == 0,
            "a trace line starts with the low 16 bits of pc");
}

}  // namespace
}  // namespace cartflash::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cartflash;
    using namespace cartflash::fuzz;
    FuzzInput input(data, size);
    const std::uint32_t pc = input.u32();
    const std::uint32_t position = input.u32();
    const auto memory = input.bytes(kTraceMemorySize);

    TraceMemory.fill(0);
    for (std::size_t i = 0; i < memory.size(); ++i) {
        TraceMemory[(pc + i) & kAddressMask] = memory[i];
    }
    std::uint32_t at = pc;
    for (std::uint32_t line = 0; line < kLinesPerRun; ++line) {
        check_line(at);
        at += format_trace_line(at, nullptr);  // keeps the high bits, as callers may
    }

    std::array<std::uint8_t, kTracePageSize> page{};
    std::copy_n(memory.begin(), std::min<std::size_t>(memory.size(), page.size()), page.begin());
    testing::NullPlatform console;
    {
        const ScopedPlatform scoped(console);
        require(dump_page(page.data(), position) == kTraceDumpLines, "a page dump prints 10 lines");
    }
    require(TraceLineCount == kTraceDumpLines, "the dump leaves its line count at 10");
    require(std::count(console.console().begin(), console.console().end(), '\n') == kTraceDumpLines,
            "the dump's console text is 10 lines");
    for (std::uint32_t i = 0; i < kTracePageSize; ++i) {
        require(TraceMemory[(position + i) & kAddressMask] == page[i],
                "the dump copies its page in at the position, wrapping");
    }
    return 0;
}
