// Chunks longer than the 512 bytes every reader shows after a read command: the search of
// --chunk auto for the longest a reader shows whole, and the reader of chunks that trusts no
// byte of a long read until another read has shown the same.
//
// A reader that shows a window after a read command (GBX, N64) shows at least kDefaultChunk
// bytes; past its window it shows something else. A long read is therefore confirmed by the
// read that follows it: the next long read starts kDefaultChunk bytes before the last one ends,
// so its head (which every reader shows) must equal the last one's tail. The last read of a
// run is confirmed by a read of its tail alone. A tail that keeps differing means the reader
// shows less here than the chunk: the chunk is halved for the rest of the run and the bytes
// not confirmed are read again. Only the tail is compared: a bit that flips inside a read is
// what --verify is for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cartdump/cartdump.h"
#include "cartdump/cartridge_model.h"

namespace cartflash::cartdump {

// The chunk lengths --chunk auto tries on a reader that shows a window, longest first.
inline constexpr std::array<std::uint32_t, 4> kAutoChunks{65536, 16384, 4096, 2048};

// A chunk length that showed less than itself, and where (a ROM offset).
struct ShortChunk {
    std::uint32_t chunk = 0;
    std::uint32_t offset = 0;
};

// The first of kAutoChunks no longer than `at_most` that check_chunk finds whole at each of
// `offsets`, in order; kDefaultChunk when none does. `whole_at_first`: a length already found
// whole at offsets[0], which is not checked there again. Each length that showed less goes to
// `short_chunks` with the place. Failure: nullopt (the device stopped answering).
std::optional<std::uint32_t> search_chunk(std::span<const std::uint32_t> offsets,
                                          std::uint32_t at_most, const RomRead& read,
                                          std::vector<ShortChunk>& short_chunks,
                                          std::uint32_t whole_at_first = 0);

// Where a run of confirmed reads halved its chunk: at ROM offset `offset`, to `chunk`.
struct Halving {
    std::uint32_t offset = 0;
    std::uint32_t chunk = 0;
};

// Reads ROM bytes in chunks of `chunk` bytes through `read` (one read command and one
// dump-file read each). With `confirm`, every read longer than kDefaultChunk is confirmed as
// the file's comment says, and the chunk halves where confirmation keeps failing; without it
// every read is taken as the device gave it (kDefaultChunk, a --chunk given, or a model whose
// dump file is its address space).
class ChunkReader {
public:
    ChunkReader(RomRead read, std::uint32_t chunk, bool confirm);

    // The bytes from `offset` on, at most one chunk and never past `end`, all confirmed.
    // Consecutive calls (each `offset` where the last span ended) reuse the read that
    // confirmed the last. The span lives until the next call. Failure: nullopt (a read failed).
    std::optional<std::span<const std::uint8_t>> next(std::uint32_t offset, std::uint32_t end);

    // next() until `buffer` is full: `buffer.size()` bytes from `offset`; false when a read
    // failed. As a RomRead, for a model's size probe.
    bool read(std::uint32_t offset, std::span<std::uint8_t> buffer);

    std::uint32_t chunk() const { return chunk_; }
    const std::vector<Halving>& halvings() const { return halvings_; }

private:
    RomRead read_;
    std::uint32_t chunk_;
    bool confirm_;
    std::vector<std::uint8_t> current_;
    std::vector<std::uint8_t> ahead_;  // the read that confirmed the last span, from ahead_at_
    std::uint32_t ahead_at_ = 0;
    std::vector<Halving> halvings_;
};

// "chunk 65536, checked at 0x10000000 and 0x10400000" and the like: the chunk a run used and
// why, for the summary, --json and the report. `base` turns ROM offsets into bus addresses.
std::string chunk_reason(std::uint32_t chunk, std::span<const std::uint32_t> checked_at,
                         std::span<const ShortChunk> short_chunks,
                         std::span<const Halving> halvings, std::uint32_t base);

}  // namespace cartflash::cartdump
