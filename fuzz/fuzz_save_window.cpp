// Fuzzes the save windows: the size rule against any SNES RAM-size byte and any --size, the
// pieces a backup reads against the bus addresses they name, the bus addresses against their
// inverse, and the tests for a board without RAM against any bytes read.
//
// Input: a board byte (its value modulo the seven boards), a flags byte (bit 0: --size is
// given), a RAM-size byte, a 32-bit --size, a 16-bit piece length (at least 64), a 32-bit save
// offset and a 32-bit bus address, then the bytes read from the window's start (at most 64 KiB).
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_input.h"
#include "rom/save_ram.h"

namespace cartflash::fuzz {
namespace {

using namespace cartflash::rom;

constexpr std::array<SaveBoard, 7> kBoards{
    SaveBoard::sfc_lorom, SaveBoard::sfc_hirom, SaveBoard::sfc_exhirom, SaveBoard::n64,
    SaveBoard::fc,        SaveBoard::gbx,       SaveBoard::pce};
constexpr std::uint8_t kSizeGiven = 0x01;
constexpr std::size_t kLongestRead = 64 * 1024;
// cartdump's shortest chunk: shorter pieces only make a run slower.
constexpr std::uint32_t kShortestPiece = 64;

bool is_snes(SaveBoard board) {
    return board == SaveBoard::sfc_lorom || board == SaveBoard::sfc_hirom ||
           board == SaveBoard::sfc_exhirom;
}

void check_size(SaveBoard board, const SaveSize& size, std::optional<std::uint32_t> given) {
    require(size.why.find('\n') == std::string::npos, "the reason is one line");
    if (size.kind != SaveSize::Kind::found) {
        require(!size.why.empty() && size.bytes == 0, "no size comes with a reason");
        return;
    }
    require(size.why.empty(), "a size comes without a reason");
    require(size.bytes > 0 && size.bytes <= save_reach(board), "a size fits the window");
    require(!given || size.bytes == *given, "--size is taken as given");
}

void check_pieces(SaveBoard board, std::uint32_t size, std::uint32_t most) {
    const std::vector<SavePiece> pieces = save_pieces(board, size, most);
    if (size > save_reach(board)) {
        require(pieces.empty(), "no pieces past the window");
        return;
    }
    std::uint32_t next = 0;
    for (const SavePiece& piece : pieces) {
        require(piece.offset == next, "pieces follow each other");
        require(piece.length > 0 && piece.length <= std::max<std::uint32_t>(most, 1),
                "a piece is at most as long as asked");
        for (const std::uint32_t at : {0u, piece.length - 1}) {
            require(save_offset(board, piece.address + at) == piece.offset + at,
                    "a piece's bus addresses are in a row within one run");
        }
        next += piece.length;
    }
    require(next == size, "the pieces cover the save");
}

void check_addresses(SaveBoard board, std::uint32_t offset, std::uint32_t bus) {
    if (const auto at = save_bus_address(board, offset)) {
        require(offset < save_reach(board), "bus addresses only within the window");
        require(save_offset(board, *at) == offset, "a save byte's address shows that byte");
    } else {
        require(offset >= save_reach(board), "every byte of the window is on the bus");
    }
    if (const auto shown = save_offset(board, bus)) {
        require(save_bus_address(board, *shown) == bus, "an address shows the byte it names");
    }
}

void check_absent(SaveBoard board, std::span<const std::uint8_t> read) {
    const bool absent = save_absent(board, read);
    if (is_snes(board)) {
        require(!absent, "the SNES window is never taken for no RAM");
    }
    if (board == SaveBoard::fc) {
        require(absent == is_open_bus(save_window(board).lowest, read), "FC2/NES: open bus");
    }
    // One byte changed from the open bus is RAM.
    if (board == SaveBoard::fc && !read.empty()) {
        std::vector<std::uint8_t> open(read.size());
        for (std::size_t i = 0; i < open.size(); ++i) {
            open[i] = static_cast<std::uint8_t>((save_window(board).lowest + i) >> 8);
        }
        require(save_absent(board, open), "open bus reads as no RAM");
        open[read.size() / 2] ^= read[0] | 1;
        require(!save_absent(board, open), "a changed byte is RAM");
    }
}

}  // namespace
}  // namespace cartflash::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cartflash::fuzz;
    using namespace cartflash::rom;
    FuzzInput input(data, size);
    const SaveBoard board = kBoards[input.byte() % kBoards.size()];
    const std::uint8_t flags = input.byte();
    SfcHeader header;
    header.ram_size_code = input.byte();
    const std::uint32_t size_word = input.u32();
    const std::optional<std::uint32_t> given =
        (flags & kSizeGiven) != 0 ? std::optional<std::uint32_t>(size_word) : std::nullopt;
    const std::uint32_t most = std::max<std::uint32_t>(input.u16(), kShortestPiece);
    const std::uint32_t offset = input.u32();
    const std::uint32_t bus = input.u32();
    const std::span<const std::uint8_t> read = input.bytes(kLongestRead);

    const std::optional<SfcHeader> header_read =
        is_snes(board) ? std::optional<SfcHeader>(header) : std::nullopt;
    const SaveSize found = find_save_size(board, header_read, given);
    check_size(board, found, given);
    check_pieces(board, found.kind == SaveSize::Kind::found ? found.bytes : size_word, most);
    check_addresses(board, offset, bus);
    check_addresses(board, offset % std::max<std::uint32_t>(save_reach(board), 1), bus);
    check_absent(board, read);
    return 0;
}
