// Reading a save piece by piece, and writing it in batches.
#include "cartdump/save_transfer.h"

#include "cartdump/cartridge_model.h"
#include "platform/host.h"

namespace cartflash::cartdump {

// Moves a save between a buffer and the cartridge, one piece from rom::save_pieces at a time. Both
// directions set the address before touching the bus and the done count only after a piece
// succeeds, so an early return tells where it stopped and how many bytes before it are complete.
// After a full run the address is still the last piece's start.
Transfer read_save(rom::SaveBoard board, std::span<std::uint8_t> save, std::uint32_t chunk,
                   ReadCount& count, const TransferProgress& progress) {
    Transfer transfer;
    const auto size = static_cast<std::uint32_t>(save.size());
    for (const rom::SavePiece& piece : rom::save_pieces(board, size, chunk)) {
        transfer.address = piece.address;
        const std::span<std::uint8_t> part = save.subspan(piece.offset, piece.length);
        const OnceRead once = [&piece](std::span<std::uint8_t> buffer) {
            return read_bus(piece.address, buffer);
        };
        if (!read_until_two_agree(once, part, count)) {
            // A failed read looks the same for a Ctrl+C and a lost device; the host's flag tells
            // them apart.
            transfer.outcome =
                host().interrupted() ? TransferOutcome::interrupted : TransferOutcome::device_gone;
            return transfer;
        }
        // Counted from the save's start: a piece at offset 512 of 256 bytes gives 768.
        transfer.done = piece.offset + piece.length;
        if (progress) {
            progress(transfer.done);
        }
    }
    return transfer;
}

Transfer write_save(rom::SaveBoard board, std::span<const std::uint8_t> save, std::uint32_t batch,
                    const TransferProgress& progress) {
    Transfer transfer;
    const auto size = static_cast<std::uint32_t>(save.size());
    for (const rom::SavePiece& piece : rom::save_pieces(board, size, batch)) {
        transfer.address = piece.address;
        // Asked before the send, so a batch already begun is not cut short here.
        if (host().interrupted()) {
            transfer.outcome = TransferOutcome::interrupted;
            return transfer;
        }
        if (CartridgeTable.write(piece.address, save.data() + piece.offset, piece.length) == 0) {
            transfer.outcome = TransferOutcome::device_gone;
            return transfer;
        }
        transfer.done = piece.offset + piece.length;
        if (progress) {
            progress(transfer.done);
        }
    }
    return transfer;
}

}  // namespace cartflash::cartdump
