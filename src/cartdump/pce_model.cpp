// The PC Engine HuCard: read at its linear card addresses through the read slot (which reads
// the dump file at the address itself), sized by where the card mirrors in its 1 MiB space,
// and stored as .pce, assembled from the pieces that hold each byte once (the 384 KiB card's
// file is not a prefix of its space). A HuCard has no header: the DAT is the check.
#include <algorithm>
#include <vector>

#include "cartdump/cartridge_model.h"
#include "rom/rom.h"

namespace cartflash::cartdump {

namespace {

constexpr std::uint32_t kWriteSpace = 1u << 24;  // the writer's 24-bit address field
// The byte-wise writer sends 512 command bytes per data byte: 128 KiB of commands a send.
constexpr std::uint32_t kWriteBatch = 256;

class PceModel final : public CartridgeModel {
public:
    std::string_view name() const override { return "PCE"; }
    WriteReach write_reach() const override { return {kWriteBatch, kWriteSpace}; }

    // Before the size is known, the card's space in a row; then the file's pieces, one read
    // per piece that the bytes fall in. The card's addresses count from 0: the PCE attachment
    // leaves rom_base as it was, so it is no base of this model's.
    bool read(const RomMap& map, std::uint32_t offset,
              std::span<std::uint8_t> buffer) const override {
        const std::span<const rom::PcePiece> pieces = rom::pce_file_pieces(map.size);
        if (pieces.empty()) {
            return read_bus(offset, buffer);
        }
        std::uint32_t start = 0;  // the file offset of the piece
        std::size_t done = 0;
        for (const rom::PcePiece& piece : pieces) {
            const std::uint32_t at = offset + static_cast<std::uint32_t>(done);
            if (done < buffer.size() && at < start + piece.length) {
                const std::size_t length =
                    std::min<std::size_t>(start + piece.length - at, buffer.size() - done);
                if (!read_bus(piece.address + (at - start), buffer.subspan(done, length))) {
                    return false;
                }
                done += length;
            }
            start += piece.length;
        }
        return done == buffer.size();
    }

    std::optional<std::uint32_t> probe_size(const RomMap& /*map*/, std::uint32_t chunk,
                                            const RomRead& read) const override {
        std::vector<std::uint8_t> space(rom::kPceAddressSpace);
        if (!read_in_chunks(0, space, chunk, read)) {
            return std::nullopt;
        }
        return rom::find_pce_rom_size(space);
    }

    std::uint32_t largest_size() const override { return rom::kPceAddressSpace; }

    HeaderReport check_header(std::span<const std::uint8_t> /*rom*/,
                              const RomMap& /*map*/) const override {
        HeaderReport report;  // not checked
        report.summary = "header check: a HuCard has no header, not checked (the DAT is the check)";
        return report;
    }

    std::vector<std::string> file_formats() const override { return {"pce"}; }

    rom::SaveBoard save_board(const RomMap& /*map*/) const override { return rom::SaveBoard::pce; }
};

}  // namespace

const CartridgeModel& pce_model() {
    static const PceModel model;
    return model;
}

}  // namespace cartflash::cartdump
