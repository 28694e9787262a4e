// The --chunk auto search and the reader of confirmed chunks (chunk_reader.h).
#include "cartdump/chunk_reader.h"

#include <algorithm>
#include <utility>

#include "cartdump/commands.h"

namespace cartflash::cartdump {

namespace {

// A tail is compared this often (the long read and its confirmation read again each time)
// before the chunk counts as longer than the reader shows here.
constexpr int kConfirmAttempts = 3;

// The size test comes first because the iterator arithmetic needs at least kDefaultChunk bytes on
// both sides.
bool tails_agree(std::span<const std::uint8_t> long_read, std::span<const std::uint8_t> next) {
    return next.size() >= kDefaultChunk && long_read.size() >= kDefaultChunk &&
           std::equal(long_read.end() - kDefaultChunk, long_read.end(), next.begin());
}

}  // namespace

// Since the lengths run from longest to shortest, the first one whole at every offset is the
// answer. With no offsets, the longest that `at_most` allows is returned unchecked.
std::optional<std::uint32_t> search_chunk(std::span<const std::uint32_t> offsets,
                                          std::uint32_t at_most, const RomRead& read,
                                          std::vector<ShortChunk>& short_chunks,
                                          std::uint32_t whole_at_first) {
    for (const std::uint32_t chunk : kAutoChunks) {
        // An `at_most` of 8192 starts the search at 4096; one below 2048 skips every length and
        // leaves kDefaultChunk.
        if (chunk > at_most) {
            continue;
        }
        bool whole = true;
        for (std::size_t k = 0; k < offsets.size() && whole; ++k) {
            if (k == 0 && chunk == whole_at_first) {
                continue;
            }
            const ChunkCheck check = check_chunk(chunk, offsets[k], read);
            if (check == ChunkCheck::device_gone) {
                return std::nullopt;
            }
            // One short place rules the length out, and the loop over offsets ends there, so a
            // length is recorded at most once. A device that is gone ends the whole search
            // instead, as it says nothing about the length.
            if (check == ChunkCheck::too_long) {
                short_chunks.push_back({chunk, offsets[k]});
                whole = false;
            }
        }
        if (whole) {
            return chunk;
        }
    }
    return kDefaultChunk;
}

ChunkReader::ChunkReader(RomRead read, std::uint32_t chunk, bool confirm)
    : read_(std::move(read)), chunk_(chunk), confirm_(confirm) {}

// `offset` must be below `end`, as the length is an unsigned difference. The loop goes round again
// only after a halving. With chunk 4096 and end 10000, the spans start at 0, 3584 and 7168 and
// hold 3584, 3584 and 2832 bytes.
std::optional<std::span<const std::uint8_t>> ChunkReader::next(std::uint32_t offset,
                                                               std::uint32_t end) {
    while (true) {
        const std::uint32_t length = std::min(chunk_, end - offset);
        // The read ahead serves only if both its place and its length match what is wanted now; a
        // jump elsewhere or a different `end` causes a fresh read.
        if (!ahead_.empty() && ahead_at_ == offset && ahead_.size() == length) {
            std::swap(current_, ahead_);
        } else {
            current_.resize(length);
            if (!read_(offset, current_)) {
                return std::nullopt;
            }
        }
        // After the swap this holds the previous span's bytes, which must not pass for a read
        // ahead on a later pass or call.
        ahead_.clear();
        // Past this point the length is above kDefaultChunk, so the tail starts after `offset` and
        // the span returned below is never empty.
        if (!confirm_ || length <= kDefaultChunk) {
            return std::span<const std::uint8_t>(current_);
        }
        // The read that confirms this one: the next chunk from this one's tail on, or the tail
        // alone at the end of the run.
        const std::uint32_t tail_at = offset + length - kDefaultChunk;
        const bool last = offset + length == end;
        std::vector<std::uint8_t> next(last ? kDefaultChunk : std::min(chunk_, end - tail_at));
        bool agreed = false;
        for (int attempt = 0; attempt < kConfirmAttempts && !agreed; ++attempt) {
            // A retry repeats the long read as well as its confirmation, because a mismatch
            // doesn't tell which of the two was wrong.
            if (attempt > 0 && !read_(offset, current_)) {
                return std::nullopt;
            }
            if (!read_(tail_at, next)) {
                return std::nullopt;
            }
            agreed = tails_agree(current_, next);
        }
        if (!agreed) {
            // The reader shows less than the chunk here: shorter chunks from here on, and
            // these bytes read again.
            chunk_ = std::max(kDefaultChunk, chunk_ / 2);
            // The same offset is then tried with the new length, and no read ahead is left to
            // reuse. This ends at the latest at kDefaultChunk, which returns above without
            // confirmation: 4096 goes to 2048, 1024, 512.
            halvings_.push_back({offset, chunk_});
            continue;
        }
        if (last) {
            return std::span<const std::uint8_t>(current_);
        }
        ahead_ = std::move(next);
        ahead_at_ = tail_at;
        // The tail is held back although it agreed, because the read ahead begins with those same
        // bytes and the next call returns them. `ahead_` is a separate buffer, so this span stays
        // intact until then.
        return std::span<const std::uint8_t>(current_.data(), length - kDefaultChunk);
    }
}

// The end of the buffer is the end of the run, so confirming reads don't go past it. Each span is
// copied at once because the following next() overwrites it. On failure the buffer may be partly
// filled.
bool ChunkReader::read(std::uint32_t offset, std::span<std::uint8_t> buffer) {
    const std::uint32_t end = offset + static_cast<std::uint32_t>(buffer.size());
    std::uint32_t at = offset;
    while (at < end) {
        const std::optional<std::span<const std::uint8_t>> got = next(at, end);
        if (!got) {
            return false;
        }
        std::copy(got->begin(), got->end(), buffer.begin() + (at - offset));
        at += static_cast<std::uint32_t>(got->size());
    }
    return true;
}

std::string chunk_reason(std::uint32_t chunk, std::span<const std::uint32_t> checked_at,
                         std::span<const ShortChunk> short_chunks,
                         std::span<const Halving> halvings, std::uint32_t base) {
    std::string text = "chunk " + std::to_string(chunk);
    // Only a longer chunk names the places it was checked at; kDefaultChunk needs no check. A full
    // text might read "chunk 4096, checked at A; showed less: 16384 at A; halved to 2048 at B",
    // with addresses for A and B.
    if (chunk > kDefaultChunk) {
        std::vector<std::string> places;
        for (const std::uint32_t offset : checked_at) {
            places.push_back(hex_address(base + offset));
        }
        text += ", checked at " + joined(places, " and ");
    } else {
        text += ", the least every reader shows";
    }
    if (!short_chunks.empty()) {
        std::vector<std::string> shorter;
        for (const ShortChunk& short_chunk : short_chunks) {
            shorter.push_back(std::to_string(short_chunk.chunk) + " at " +
                              hex_address(base + short_chunk.offset));
        }
        text += "; showed less: " + joined(shorter, ", ");
    }
    for (const Halving& halving : halvings) {
        text += "; halved to " + std::to_string(halving.chunk) + " at " +
                hex_address(base + halving.offset);
    }
    return text;
}

}  // namespace cartflash::cartdump
