// A cartridge's save moved through the CartridgeTable's slots: read piece by piece, each piece
// until two reads agree (agreed_read.h), and written in the model's batches, each within one
// run of the save's window (rom/save_ram.h). Both stop between two commands when Ctrl+C comes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "cartdump/agreed_read.h"
#include "rom/save_ram.h"

namespace cartflash::cartdump {

enum class TransferOutcome { done, device_gone, interrupted };

struct Transfer {
    TransferOutcome outcome = TransferOutcome::done;
    std::uint32_t done = 0;     // save bytes moved before it stopped
    std::uint32_t address = 0;  // the bus address where it stopped
};

// Called with the bytes moved so far after each piece.
using TransferProgress = std::function<void(std::uint64_t done)>;

// Reads the first `save.size()` bytes of `board`'s save through the read slot, in pieces of at
// most `chunk` bytes, each read until two reads agree.
Transfer read_save(rom::SaveBoard board, std::span<std::uint8_t> save, std::uint32_t chunk,
                   ReadCount& count, const TransferProgress& progress = {});

// Writes `save` from the save's start through the write slot, in sends of at most `batch`
// bytes. A send that the slot takes none of stops it (device_gone).
Transfer write_save(rom::SaveBoard board, std::span<const std::uint8_t> save, std::uint32_t batch,
                    const TransferProgress& progress = {});

}  // namespace cartflash::cartdump
