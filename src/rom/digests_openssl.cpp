// MD5, SHA-1 and SHA-256 through OpenSSL's libcrypto (EVP), the Linux backend of DigestBuilder.
#include <openssl/evp.h>

#include <memory>

#include "rom/digests.h"

namespace cartflash::rom {
namespace {

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// Null stands for both a failed allocation and a failed init, so the constructor needs only a null
// test to set failed_.
Context start(const EVP_MD* type) {
    Context context(EVP_MD_CTX_new());
    if (context && EVP_DigestInit_ex(context.get(), type, nullptr) != 1) {
        context.reset();
    }
    return context;
}

template <std::size_t N>
bool finish_into(EVP_MD_CTX* context, std::array<std::uint8_t, N>& out) {
    unsigned int length = 0;
    // The length test rejects a digest that does not fill its array exactly, for instance when the
    // context was started with another algorithm.
    return EVP_DigestFinal_ex(context, out.data(), &length) == 1 && length == N;
}

}  // namespace

struct DigestBuilder::Backend {
    Context md5 = start(EVP_md5());
    Context sha1 = start(EVP_sha1());
    Context sha256 = start(EVP_sha256());
};

// backend_ is declared before failed_ in the class and so is built first; failed_ reads it here,
// and swapping the two members would break that.
DigestBuilder::DigestBuilder()
    : backend_(std::make_unique<Backend>()),
      failed_(!backend_->md5 || !backend_->sha1 || !backend_->sha256) {}
DigestBuilder::~DigestBuilder() = default;

bool DigestBuilder::backend_update(Backend& backend, std::span<const std::uint8_t> data) {
    for (EVP_MD_CTX* context : {backend.md5.get(), backend.sha1.get(), backend.sha256.get()}) {
        if (EVP_DigestUpdate(context, data.data(), data.size()) != 1) {
            // The contexts after the failing one have not seen this data, so the three no longer
            // cover the same bytes; update() records the failure and feeds none of them again.
            return false;
        }
    }
    return true;
}

bool DigestBuilder::backend_finish(Backend& backend, Digests& digests) {
    return finish_into(backend.md5.get(), digests.md5) &&
           finish_into(backend.sha1.get(), digests.sha1) &&
           finish_into(backend.sha256.get(), digests.sha256);
}

}  // namespace cartflash::rom
