// Reading a save until the reads agree, and writing it in batches.
#include "cartdump/save_transfer.h"

#include <algorithm>
#include <vector>

#include "cartdump/cartridge_model.h"
#include "platform/host.h"

namespace cartflash::cartdump {

bool read_until_two_agree(const OnceRead& read, std::span<std::uint8_t> buffer, ReadCount& count) {
    ++count.chunks;
    std::vector<std::vector<std::uint8_t>> reads;
    std::vector<std::uint8_t> again(buffer.size());
    while (static_cast<int>(reads.size()) < kMostReadsPerChunk) {
        if (host().interrupted() || !read(again)) {
            return false;
        }
        if (std::find(reads.begin(), reads.end(), again) != reads.end()) {
            std::copy(again.begin(), again.end(), buffer.begin());
            if (reads.size() > 1) {
                ++count.read_again;
            }
            return true;
        }
        reads.push_back(again);
    }
    ++count.never_agreed;
    std::copy(again.begin(), again.end(), buffer.begin());
    return true;
}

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
            transfer.outcome =
                host().interrupted() ? TransferOutcome::interrupted : TransferOutcome::device_gone;
            return transfer;
        }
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
