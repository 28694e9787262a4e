// MD5, SHA-1 and SHA-256 through Windows' own BCrypt (bcrypt.dll, in every Windows since
// Vista), the Windows backend of DigestBuilder.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "rom/digests.h"

namespace cartflash::rom {
namespace {

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

// One algorithm provider and one hash of it, both closed with the object.
class Hash {
public:
    explicit Hash(LPCWSTR algorithm) {
        if (!succeeded(BCryptOpenAlgorithmProvider(&provider_, algorithm, nullptr, 0))) {
            provider_ = nullptr;
            return;
        }
        // Since Windows 7 BCrypt keeps the hash object itself when given no buffer.
        if (!succeeded(BCryptCreateHash(provider_, &hash_, nullptr, 0, nullptr, 0, 0))) {
            hash_ = nullptr;
        }
    }
    ~Hash() {
        if (hash_ != nullptr) {
            BCryptDestroyHash(hash_);
        }
        if (provider_ != nullptr) {
            BCryptCloseAlgorithmProvider(provider_, 0);
        }
    }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    bool ok() const { return hash_ != nullptr; }

    bool update(std::span<const std::uint8_t> data) {
        while (!data.empty()) {
            const std::size_t piece =
                std::min<std::size_t>(data.size(), std::numeric_limits<ULONG>::max());
            // BCryptHashData does not write its input; the parameter is only not const.
            if (!succeeded(BCryptHashData(hash_, const_cast<PUCHAR>(data.data()),
                                          static_cast<ULONG>(piece), 0))) {
                return false;
            }
            data = data.subspan(piece);
        }
        return true;
    }

    template <std::size_t N>
    bool finish_into(std::array<std::uint8_t, N>& out) {
        return succeeded(BCryptFinishHash(hash_, out.data(), static_cast<ULONG>(N), 0));
    }

private:
    BCRYPT_ALG_HANDLE provider_ = nullptr;
    BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

struct DigestBuilder::Backend {
    Hash md5{BCRYPT_MD5_ALGORITHM};
    Hash sha1{BCRYPT_SHA1_ALGORITHM};
    Hash sha256{BCRYPT_SHA256_ALGORITHM};
};

DigestBuilder::DigestBuilder()
    : backend_(std::make_unique<Backend>()),
      failed_(!backend_->md5.ok() || !backend_->sha1.ok() || !backend_->sha256.ok()) {}
DigestBuilder::~DigestBuilder() = default;

bool DigestBuilder::backend_update(Backend& backend, std::span<const std::uint8_t> data) {
    return backend.md5.update(data) && backend.sha1.update(data) && backend.sha256.update(data);
}

bool DigestBuilder::backend_finish(Backend& backend, Digests& digests) {
    return backend.md5.finish_into(digests.md5) && backend.sha1.finish_into(digests.sha1) &&
           backend.sha256.finish_into(digests.sha256);
}

}  // namespace cartflash::rom
