// Signature primitives the X.509 node certificates need, on GnuTLS: ECDSA
// P-256 key generation and signing, and checking a signature against a DER
// SubjectPublicKeyInfo. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace pellix::quic {

struct EcdsaKeyPair {
    std::vector<uint8_t> private_key_pkcs8;  // DER
    std::vector<uint8_t> public_key_spki;    // DER SubjectPublicKeyInfo
};

// A fresh ECDSA P-256 key pair from the system random source.
std::expected<EcdsaKeyPair, std::string> generate_p256_key();

// ECDSA with SHA-256 over `message`; the signature in ASN.1 DER form.
std::expected<std::vector<uint8_t>, std::string> sign_p256_sha256(
    std::span<const uint8_t> private_key_pkcs8, std::span<const uint8_t> message);

enum class SignatureAlgorithm { EcdsaP256Sha256, EcdsaP384Sha384, Ed25519 };

// Whether `signature` over `message` verifies with the key of `spki`, and
// the key is of the algorithm's kind (and curve).
bool verify_signature(std::span<const uint8_t> spki, SignatureAlgorithm algorithm,
                      std::span<const uint8_t> message, std::span<const uint8_t> signature);

}  // namespace pellix::quic
