// The four digests a backed-up ROM is known by: CRC32, MD5, SHA-1 and SHA-256, built
// incrementally as the chunks arrive. CRC32 comes from zlib; the other three from the OS's
// library (OpenSSL's libcrypto on Linux, BCrypt on Windows), one backend file per OS.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "rom/crc32.h"

namespace cartflash::rom {

struct Digests {
    std::uint32_t crc32 = 0;
    std::array<std::uint8_t, 16> md5{};
    std::array<std::uint8_t, 20> sha1{};
    std::array<std::uint8_t, 32> sha256{};
};

// All four digests over the bytes given to update(), in order. No exceptions: a backend that
// could not be set up, or failed on the way, makes ok() false and finish() nullopt.
class DigestBuilder {
public:
    DigestBuilder();
    ~DigestBuilder();
    DigestBuilder(const DigestBuilder&) = delete;
    DigestBuilder& operator=(const DigestBuilder&) = delete;

    // False when the backend could not be set up or has failed since.
    bool ok() const;
    void update(std::span<const std::uint8_t> data);
    // The digests of everything given; once (afterwards nullopt). nullopt on backend failure.
    std::optional<Digests> finish();

private:
    // The OS library's MD5, SHA-1 and SHA-256 states. The backend file defines it, with the
    // constructor and destructor, and the two below: each false when the library fails.
    struct Backend;
    static bool backend_update(Backend& backend, std::span<const std::uint8_t> data);
    static bool backend_finish(Backend& backend, Digests& digests);

    std::unique_ptr<Backend> backend_;
    bool failed_ = false;  // the backend could not be set up, or has failed since
    std::uint32_t crc32_ = 0;
    bool finished_ = false;
};

// The digests of one buffer; nullopt on backend failure.
std::optional<Digests> digest_of(std::span<const std::uint8_t> data);

// Lower-case hex, two digits a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
// 8 lower-case hex digits.
std::string crc32_hex(std::uint32_t crc);

}  // namespace cartflash::rom
