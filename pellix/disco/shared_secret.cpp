/*
 * Derives the node's X25519 scalar from its Ed25519 seed, combines it with a peer's Ed25519 key
 * through X25519 and HChaCha20 into a per-pair key, and seals or opens boxes with that key.
 * libsodium is initialised once before any key is derived or combined. Each type holding secret
 * bytes wipes them when destroyed, and each copy wipes its own.
 */
#include "pellix/disco/shared_secret.hpp"

#include <sodium.h>

#include <cstring>

#include "pellix/disco/disco.hpp"
#include "platform/panic.hpp"

namespace pellix::disco {

// The box layout is built from the header's constants, so they must equal libsodium's sizes or the
// build stops.
static_assert(crypto_secretbox_xchacha20poly1305_NONCEBYTES == kNonceLength);
static_assert(crypto_secretbox_xchacha20poly1305_MACBYTES == kTagLength);

namespace {
void ensure_sodium() {
    // The local static runs sodium_init once even when threads race; later calls only check its
    // stored result.
    static const bool ready = sodium_init() >= 0;
    SLV_ASSERT(ready, "libsodium failed to initialise");
}
}  // namespace

EncryptionKey EncryptionKey::from_secret_key(const SecretKey& key) {
    ensure_sodium();
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), key.to_bytes().data());
    EncryptionKey out;
    // SHA-512 of the seed, clamped: the signing scalar.
    crypto_sign_ed25519_sk_to_curve25519(out.scalar_.data(), sk.data());
    // The 64-byte expanded secret was needed only for the conversion above.
    sodium_memzero(sk.data(), sk.size());
    return out;
}

// With copy members declared, moves also copy, so every instance owns and wipes its own bytes.
EncryptionKey::EncryptionKey(const EncryptionKey& other) : scalar_(other.scalar_) {}
EncryptionKey& EncryptionKey::operator=(const EncryptionKey& other) {
    scalar_ = other.scalar_;
    return *this;
}
EncryptionKey::~EncryptionKey() { sodium_memzero(scalar_.data(), scalar_.size()); }

std::array<uint8_t, 32> EncryptionKey::public_key() const {
    std::array<uint8_t, 32> out{};
    crypto_scalarmult_curve25519_base(out.data(), scalar_.data());
    return out;
}

std::string_view to_string(OpenError error) {
    return error == OpenError::InvalidNonce ? "InvalidNonce" : "Aead(aead::Error)";
}

std::expected<std::array<uint8_t, 32>, KeyRefused> x25519(const EncryptionKey& own, const PublicKey& peer) {
    ensure_sodium();
    std::array<uint8_t, 32> u{};
    // Refuses keys of small order and keys outside the prime-order subgroup.
    if (crypto_sign_ed25519_pk_to_curve25519(u.data(), peer.as_bytes().data()) != 0) {
        return std::unexpected(KeyRefused{});
    }
    std::array<uint8_t, 32> s{};
    if (crypto_scalarmult_curve25519(s.data(), own.scalar().data(), u.data()) != 0) {
        return std::unexpected(KeyRefused{});  // an all-zero result
    }
    return s;
}

std::expected<SharedSecret, KeyRefused> SharedSecret::make(const EncryptionKey& own, const PublicKey& peer) {
    auto s = x25519(own, peer);
    if (!s) {
        return std::unexpected(s.error());
    }
    static constexpr std::array<uint8_t, 16> kZeros{};
    SharedSecret out;
    // The raw X25519 output keys HChaCha20 over 16 zero bytes with the default constants (null);
    // it is wiped once the derived key is written.
    crypto_core_hchacha20(out.key_.data(), kZeros.data(), s->data(), nullptr);
    sodium_memzero(s->data(), s->size());
    return out;
}

SharedSecret::SharedSecret(const SharedSecret& other) : key_(other.key_) {}
SharedSecret& SharedSecret::operator=(const SharedSecret& other) {
    key_ = other.key_;
    return *this;
}
SharedSecret::~SharedSecret() { sodium_memzero(key_.data(), key_.size()); }

void SharedSecret::seal(std::vector<uint8_t>& buffer) const {
    const std::size_t n = buffer.size();
    std::array<uint8_t, kNonceLength> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    // Example: a 10-byte body grows to 16 + 10 + 24 = 50 bytes; the last 24 receive the nonce.
    buffer.resize(kTagLength + n + kNonceLength);
    // In place: the body moves up behind the tag.
    const int rc = crypto_secretbox_xchacha20poly1305_easy(buffer.data(), buffer.data(), n, nonce.data(), key_.data());
    SLV_ASSERT(rc == 0, "encryption failed");
    std::memcpy(buffer.data() + kTagLength + n, nonce.data(), kNonceLength);
}

std::expected<void, OpenError> SharedSecret::open(std::vector<uint8_t>& buffer) const {
    // Under 24 bytes there is no whole nonce to read.
    if (buffer.size() < kNonceLength) {
        return std::unexpected(OpenError::InvalidNonce);
    }
    // Example: a 50-byte box gives boxed = 26, leaving 26 − 16 = 10 body bytes once the tag
    // checks.
    const std::size_t boxed = buffer.size() - kNonceLength;
    // From 24 to 39 bytes there is a nonce but no room for the 16-byte tag.
    if (boxed < kTagLength) {
        return std::unexpected(OpenError::Aead);
    }
    std::array<uint8_t, kNonceLength> nonce{};
    std::memcpy(nonce.data(), buffer.data() + boxed, kNonceLength);
    if (crypto_secretbox_xchacha20poly1305_open_easy(buffer.data(), buffer.data(), boxed, nonce.data(), key_.data()) !=
        0) {
        return std::unexpected(OpenError::Aead);
    }
    buffer.resize(boxed - kTagLength);
    return {};
}

}  // namespace pellix::disco
