// The digests' portable half: the CRC-32, the order of update and finish over the backend,
// one-buffer digests and hex text.
#include "rom/digests.h"

#include "common/byte_order.h"

namespace cartflash::rom {

bool DigestBuilder::ok() const {
    return !failed_;
}

// Data given after a failure or after finish() is dropped without a signal, so a caller learns of
// a failure from ok() or finish().
void DigestBuilder::update(std::span<const std::uint8_t> data) {
    if (failed_ || finished_) {
        return;
    }
    crc32_ = crc32_update(crc32_, data);
    failed_ = !backend_update(*backend_, data);
}

std::optional<Digests> DigestBuilder::finish() {
    if (failed_ || finished_) {
        return std::nullopt;
    }
    // Set before the backend runs: its hash states can be finalized only once, so a second call
    // must stop at the test above whether or not this one succeeds.
    finished_ = true;
    Digests digests;
    digests.crc32 = crc32_;
    if (!backend_finish(*backend_, digests)) {
        failed_ = true;
        return std::nullopt;
    }
    return digests;
}

std::optional<Digests> digest_of(std::span<const std::uint8_t> data) {
    DigestBuilder builder;
    builder.update(data);
    return builder.finish();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

std::string crc32_hex(std::uint32_t crc) {
    std::array<std::uint8_t, 4> bytes{};
    // Big-endian order puts the most significant byte first, so 0x46195417 prints as "46195417" on
    // a host of either byte order.
    put_be32(bytes.data(), crc);
    return to_hex(bytes);
}

}  // namespace cartflash::rom
