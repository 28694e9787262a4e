// Placeholder until the disassembler lands.
#include "trace/trace_line.h"

namespace cartflash {

std::array<std::uint8_t, kTraceMemorySize> TraceMemory{};

std::uint32_t format_trace_line(std::uint32_t, char*) { return 1; }

std::uint32_t dump_page(const std::uint8_t*, std::uint32_t) { return 0; }

}  // namespace cartflash
