// The keys and boxes of disco messages. Every message is sealed for exactly
// one receiver with a key that both ends derive from their node keys alone,
// so no handshake comes first:
//
//   own X25519 secret   the node's Ed25519 signing scalar (SHA-512 of the
//                       seed, clamped), made once per socket;
//   shared secret       HChaCha20(X25519(own secret, Montgomery form of the
//                       peer's Ed25519 key), 16 zero bytes);
//   box                 the secretbox with XChaCha20 and Poly1305 over the
//                       ciphertext alone: tag (16) || ciphertext || nonce (24),
//                       a fresh random nonce per message.
//
// A peer key of small or mixed order is refused where the shared secret is
// made: its X25519 result would be known to anyone.
//
// Secrets are wiped when they go and never shown ("..." in debug forms).
// Immutable once made; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "pellix/base/key.hpp"

namespace pellix::disco {

// The node's X25519 secret (SecretKey::to_encryption_key).
class EncryptionKey {
public:
    static EncryptionKey from_secret_key(const SecretKey& key);
    EncryptionKey(const EncryptionKey&);
    EncryptionKey& operator=(const EncryptionKey&);
    ~EncryptionKey();

    // Its public counterpart: the Montgomery form of the node's public key.
    std::array<uint8_t, 32> public_key() const;
    // The scalar itself, for the X25519 step only.
    const std::array<uint8_t, 32>& scalar() const { return scalar_; }
    static constexpr std::string_view debug_string() { return "EncryptionKey(..)"; }

private:
    EncryptionKey() = default;
    std::array<uint8_t, 32> scalar_{};
};

// A peer key that gives no secret shared with that peer alone.
struct KeyRefused {
    static constexpr std::string_view message() { return "peer key of small or mixed order"; }
};

// Why a box did not open: shorter than its nonce, or the tag does not match
// (too short for a tag included).
enum class OpenError : uint8_t { InvalidNonce, Aead };
std::string_view to_string(OpenError error);

// The X25519 step alone: `own` times the Montgomery form of `peer`.
std::expected<std::array<uint8_t, 32>, KeyRefused> x25519(const EncryptionKey& own, const PublicKey& peer);

class SharedSecret {
public:
    static std::expected<SharedSecret, KeyRefused> make(const EncryptionKey& own, const PublicKey& peer);
    SharedSecret(const SharedSecret&);
    SharedSecret& operator=(const SharedSecret&);
    ~SharedSecret();

    // The body in `buffer` becomes the sealed box.
    void seal(std::vector<uint8_t>& buffer) const;
    // The sealed box in `buffer` becomes the body; on failure `buffer` holds
    // nothing of use.
    std::expected<void, OpenError> open(std::vector<uint8_t>& buffer) const;

    static constexpr std::string_view debug_string() { return "SharedSecret(..)"; }

private:
    SharedSecret() = default;
    std::array<uint8_t, 32> key_{};
};

}  // namespace pellix::disco
