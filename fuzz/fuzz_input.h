// What the fuzz targets share besides their stand-in platform: a reader that takes a fuzzer's
// input apart front to back, and the check that stops a run when an invariant breaks.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "common/byte_order.h"

namespace cartflash::fuzz {

// Reads bytes, little-endian words and slices off the front of the input. Once the input is
// used up every read yields zeros or an empty slice, so that any input, however short, makes
// a complete run.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    bool empty() const { return rest_.empty(); }

    std::uint8_t byte() {
        std::uint8_t value = 0;
        take_into(&value, 1);
        return value;
    }

    std::uint16_t u16() {
        std::array<std::uint8_t, 2> bytes{};
        take_into(bytes.data(), bytes.size());
        return get_le16(bytes.data());
    }

    std::uint32_t u32() {
        std::array<std::uint8_t, 4> bytes{};
        take_into(bytes.data(), bytes.size());
        return get_le32(bytes.data());
    }

    // Up to `n` bytes: fewer when the input ends first.
    std::span<const std::uint8_t> bytes(std::size_t n) {
        const std::span<const std::uint8_t> taken = rest_.first(std::min(n, rest_.size()));
        rest_ = rest_.subspan(taken.size());
        return taken;
    }

    std::span<const std::uint8_t> rest() { return bytes(rest_.size()); }

private:
    void take_into(std::uint8_t* out, std::size_t n) {
        const std::span<const std::uint8_t> taken = bytes(n);
        std::copy(taken.begin(), taken.end(), out);
    }

    std::span<const std::uint8_t> rest_;
};

// A broken invariant is a finding: say which, and abort so that libFuzzer (or the replay)
// keeps the input that did it.
inline void require(bool holds, const char* invariant) {
    if (!holds) {
        std::fprintf(stderr, "fuzz invariant broken: %s\n", invariant);
        std::abort();
    }
}

}  // namespace cartflash::fuzz
