// X.509 node certificates, the alternative to raw public keys: a self-signed
// certificate with a fresh ECDSA P-256 key of its own and one critical
// extension (OID 1.3.6.1.4.1.53594.1.1) in which the node's Ed25519 key
// signs that certificate key:
//
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING (32), signature OCTET STRING (64) }
//   signed message: "libp2p-tls-handshake:" || the certificate's DER SubjectPublicKeyInfo
//
// The certificate has empty issuer and subject, validity 1975-01-01 to
// 4096-01-01, a serial made of the first 20 bytes of SHA-256 of the
// certificate key's point, and is signed with ECDSA P-256 / SHA-256.
// Pure functions (the clock and the random source aside), any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pellix/base/key.hpp"

namespace pellix {

enum class NodeCertificateError : uint8_t {
    Malformed,                 // not a DER certificate; node-key extension missing or twice
    InvalidExtension,          // the extension is not exactly SEQUENCE { OCTET STRING, OCTET STRING }
    NotValidNow,               // outside the validity period
    UnknownCriticalExtension,  // another critical extension
    BadNodeKey,                // the node key or its signature is wrong
    BadSelfSignature,          // the certificate's own signature does not verify
    UnsupportedAlgorithm,      // a key and signature algorithm pair we do not know
};

std::string_view to_string(NodeCertificateError e);

// TLS 1.3 signature schemes of certificates (IANA code points).
enum class SignatureScheme : uint16_t {
    EcdsaSecp256r1Sha256 = 0x0403,
    EcdsaSecp384r1Sha384 = 0x0503,
    EcdsaSecp521r1Sha512 = 0x0603,
    Ed25519 = 0x0807,
    Ed448 = 0x0808,
};

struct NodeCertificate {
    std::vector<uint8_t> tbs;          // the TBSCertificate as signed
    std::vector<uint8_t> spki;         // the certificate key's SubjectPublicKeyInfo
    std::vector<uint8_t> key_algorithm;     // OID contents
    std::vector<uint8_t> key_curve;         // OID contents; empty when absent
    std::vector<uint8_t> signature_algorithm;  // OID contents
    std::vector<uint8_t> subject_public_key;   // the key bits
    std::vector<uint8_t> signature;            // signatureValue bits
    int64_t not_before = 0;  // seconds since the epoch
    int64_t not_after = 0;
    std::optional<PublicKey> node_key;  // always set in a checked certificate
    Signature node_signature{};

    const PublicKey& peer_id() const { return *node_key; }
    std::expected<SignatureScheme, NodeCertificateError> signature_scheme() const;
    // Whether `signature` over `message` verifies with the certificate key.
    bool verify_signature(SignatureScheme scheme, std::span<const uint8_t> message,
                          std::span<const uint8_t> signature) const;
};

struct GeneratedCertificate {
    std::vector<uint8_t> certificate;        // DER
    std::vector<uint8_t> private_key_pkcs8;  // DER, the certificate key
};

// A fresh certificate for the node key. Cannot fail with a working random
// source; a failure is a broken invariant.
GeneratedCertificate generate_node_certificate(const SecretKey& key);

// Checks `der` as a node certificate at the current time (or `now`, in
// seconds since the epoch). Bytes after the certificate are ignored.
std::expected<NodeCertificate, NodeCertificateError> verify_peer_certificate(std::span<const uint8_t> der);
std::expected<NodeCertificate, NodeCertificateError> verify_peer_certificate(std::span<const uint8_t> der,
                                                                             int64_t now);

// The 44-byte DER SubjectPublicKeyInfo of an Ed25519 key: the raw public
// key certificate of a node.
std::vector<uint8_t> raw_public_key_certificate(const PublicKey& key);
// The Ed25519 key of a raw public key certificate; fails unless the bytes are
// exactly such a SubjectPublicKeyInfo holding a valid key.
std::expected<PublicKey, std::string> parse_raw_public_key(std::span<const uint8_t> spki);

// The PKCS#8 document of an Ed25519 secret key (RFC 5958, RFC 8410).
std::vector<uint8_t> ed25519_pkcs8(const SecretKey& key);

}  // namespace pellix
