// Benchmarks of the host side: sealing, block-write packets, trace lines, and a whole flash
// procedure against the emulated device (the device's own work included, the waits not: the
// emulated clock stands in for them).
#include <benchmark/benchmark.h>

#include <array>

#include "cartflash/update_tool.h"
#include "cartridge/cartridge_table.h"
#include "device/command_packet.h"
#include "device/device_link.h"
#include "emulator/emulated_platform.h"
#include "platform/platform.h"
#include "trace/trace_line.h"

namespace cartflash {
namespace {

void seal_one_packet(benchmark::State& state) {
    std::array<std::uint8_t, kPacketSize> packet{};
    set_command_word(packet.data(), kCmdWriteBlock);
    for (auto _ : state) {
        seal_packet(packet.data());
        benchmark::DoNotOptimize(packet);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSealedLength);
}
BENCHMARK(seal_one_packet);

void format_trace_lines(benchmark::State& state) {
    // LDA $8000,X then JMP ($FFFC): the two longest formats.
    const std::array<std::uint8_t, 6> code{0xBD, 0x00, 0x80, 0x6C, 0xFC, 0xFF};
    std::copy(code.begin(), code.end(), TraceMemory.begin() + 0xC000);
    std::array<char, 300> line{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(format_trace_line(0xC000, line.data()));
        benchmark::DoNotOptimize(format_trace_line(0xC003, line.data()));
    }
}
BENCHMARK(format_trace_lines);

void flash_every_block(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        emulator::Options options;
        options.mode = emulator::Mode::bootloader;
        options.state.flash.assign(emulator::kFlashSize, emulator::kErased);
        emulator::EmulatedPlatform device(options);
        {
            const ScopedPlatform chosen(device);
            DeviceDrive = options.letter;
            state.ResumeTiming();
            flash_update();
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
}
BENCHMARK(flash_every_block)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cartflash
