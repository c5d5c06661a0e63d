// Node keys: a node is identified by its Ed25519 public key (`PublicKey`,
// also `NodeId`) and proves it with the matching `SecretKey` (RFC 8032).
//
// `PublicKey` is the 32-byte compressed point exactly as given; every way of
// making one checks that the bytes decode to a curve point (small-order
// points are accepted here and refused by `verify`). Equality, hashing and
// ordering are over the 32 bytes. `SecretKey` holds the 32-byte seed and its
// derived public key; it is never shown. Both are immutable values, used from
// any thread.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "pellix/base/compact.hpp"

namespace pellix {

using Signature = std::array<uint8_t, 64>;

// Opaque: callers only tell success from failure.
struct SignatureError {
    static constexpr std::string_view message() { return "signature error"; }
    friend bool operator==(const SignatureError&, const SignatureError&) = default;
};

class PublicKey {
public:
    static constexpr std::size_t kLength = 32;

    // Fails when the bytes do not decode to a curve point.
    static std::expected<PublicKey, SignatureError> from_bytes(std::span<const uint8_t> bytes);
    // Reads 32 raw bytes: end of input, or an invalid value when they are no point.
    static std::expected<PublicKey, DecodeError> deserialize(CompactReader& reader);

    const std::array<uint8_t, kLength>& as_bytes() const { return bytes_; }

    // Strict Ed25519 verification: canonical s, R and the key not of small
    // order, the key encoding canonical.
    std::expected<void, SignatureError> verify(std::span<const uint8_t> message,
                                               std::span<const uint8_t, 64> signature) const;

    // 64 lower-case hex digits.
    std::string display_hex() const;
    // The first 5 bytes as 10 lower-case hex digits: how logs name a peer.
    std::string short_hex() const;
    // "PublicKey(<64 hex digits>)".
    std::string debug_string() const;

    friend bool operator==(const PublicKey&, const PublicKey&) = default;
    friend std::strong_ordering operator<=>(const PublicKey&, const PublicKey&) = default;

private:
    explicit PublicKey(const std::array<uint8_t, kLength>& bytes) : bytes_(bytes) {}
    std::array<uint8_t, kLength> bytes_;
};

using NodeId = PublicKey;

class SecretKey {
public:
    // Any 32 bytes are a secret key.
    static SecretKey from_bytes(std::span<const uint8_t, 32> seed);
    // 32 bytes from the system random source.
    static SecretKey generate();

    SecretKey(const SecretKey&);
    SecretKey& operator=(const SecretKey&);
    ~SecretKey();

    const PublicKey& public_key() const { return public_; }
    const std::array<uint8_t, 32>& to_bytes() const { return seed_; }
    // Deterministic RFC 8032 signature.
    Signature sign(std::span<const uint8_t> message) const;

    // Always "SecretKey(..)".
    static constexpr std::string_view debug_string() { return "SecretKey(..)"; }

private:
    SecretKey(const std::array<uint8_t, 32>& seed, const PublicKey& pub) : seed_(seed), public_(pub) {}
    std::array<uint8_t, 32> seed_;
    PublicKey public_;
};

// Whether 32 bytes decode to a point of the Edwards curve.
bool is_curve_point(std::span<const uint8_t, 32> bytes);

std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace pellix

template <>
struct std::hash<pellix::PublicKey> {
    std::size_t operator()(const pellix::PublicKey& key) const noexcept {
        std::size_t h = 0;
        for (int i = 0; i < 8; ++i) {
            h = (h << 8) | key.as_bytes()[static_cast<std::size_t>(i)];
        }
        return h;
    }
};

template <>
struct fmt::formatter<pellix::PublicKey> : fmt::formatter<std::string_view> {
    auto format(const pellix::PublicKey& key, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(key.display_hex(), ctx);
    }
};
