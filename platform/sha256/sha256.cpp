/*
 * Hashes with SHA-256 on one libcrypto digest context, held behind a pointer so moves stay cheap.
 * Each step asserts success, so a libcrypto failure panics rather than returning a wrong digest.
 * finish writes the digest and starts the context again, so one hasher can hash many inputs in
 * turn.
 */
#include "platform/sha256/sha256.hpp"

#include <openssl/evp.h>

#include "platform/panic.hpp"

namespace selvras::sha256 {

// Owns the EVP context for the life of the hasher; the constructor checks that the allocation
// succeeded.
struct Sha256::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

namespace {

void start(EVP_MD_CTX* ctx) {
    // Fails only when libcrypto cannot allocate or lacks SHA-256 altogether.
    SLV_ASSERT(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1, "libcrypto could not start a SHA-256 digest");
}

}  // namespace

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    SLV_ASSERT(context_->ctx != nullptr, "libcrypto could not allocate a digest context");
    start(context_->ctx);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
    SLV_ASSERT(context_ != nullptr, "a moved-from SHA-256 hasher was used");
    // Empty input changes nothing, so libcrypto is not called.
    if (bytes.empty()) return;
    SLV_ASSERT(EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) == 1, "SHA-256 update failed");
}

Digest Sha256::finish() {
    SLV_ASSERT(context_ != nullptr, "a moved-from SHA-256 hasher was used");
    Digest out{};
    unsigned int length = 0;
    // The length check guarantees that all 32 bytes of the Digest were written.
    SLV_ASSERT(EVP_DigestFinal_ex(context_->ctx, out.data(), &length) == 1 && length == out.size(),
               "SHA-256 finish failed");
    // Starts the context again so the hasher can be used for a fresh input.
    start(context_->ctx);
    return out;
}

Digest digest(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

std::string to_hex(const Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (std::uint8_t byte : digest) {
        // High nibble first: the byte 0xe3 becomes "e3".
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

}  // namespace selvras::sha256
