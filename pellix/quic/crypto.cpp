/*
 * Wraps GnuTLS for three jobs: generating a P-256 key pair as DER PKCS#8 and SubjectPublicKeyInfo,
 * signing with that private key, and checking a signature against a DER public key. Small holders
 * own each GnuTLS key object for the length of one call. take copies library-allocated output into
 * a vector and frees it, view lends caller bytes to GnuTLS without copying, and failed turns a
 * GnuTLS error code into the text of the returned error.
 */
#include "pellix/quic/crypto.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>

namespace pellix::quic {

namespace {

// Each holder initialises its GnuTLS object on construction and frees it on destruction, so every
// early return below releases what was made so far.
struct PrivKey {
    gnutls_privkey_t key = nullptr;
    PrivKey() { gnutls_privkey_init(&key); }
    ~PrivKey() { gnutls_privkey_deinit(key); }
};
struct PubKey {
    gnutls_pubkey_t key = nullptr;
    PubKey() { gnutls_pubkey_init(&key); }
    ~PubKey() { gnutls_pubkey_deinit(key); }
};
struct X509Key {
    gnutls_x509_privkey_t key = nullptr;
    X509Key() { gnutls_x509_privkey_init(&key); }
    ~X509Key() { gnutls_x509_privkey_deinit(key); }
};

// Copies the bytes, then frees the GnuTLS-allocated buffer and nulls the pointer so it cannot be
// freed a second time.
std::vector<uint8_t> take(gnutls_datum_t& d) {
    std::vector<uint8_t> out(d.data, d.data + d.size);
    gnutls_free(d.data);
    d.data = nullptr;
    return out;
}

// No copy is made: the datum points into the span, which must outlive its use; the const_cast is
// only because gnutls_datum_t has a mutable pointer.
gnutls_datum_t view(std::span<const uint8_t> bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

std::unexpected<std::string> failed(const char* what, int rv) {
    return std::unexpected(std::string(what) + ": " + gnutls_strerror(rv));
}

}  // namespace

std::expected<EcdsaKeyPair, std::string> generate_p256_key() {
    // x is declared before priv, so it is destroyed after it; priv is imported from x with flags
    // 0, which leaves x owning the key.
    X509Key x;
    if (int rv = gnutls_x509_privkey_generate(x.key, GNUTLS_PK_ECDSA,
                                              GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
        rv < 0) {
        return failed("generating the key", rv);
    }
    EcdsaKeyPair out;
    gnutls_datum_t pkcs8{nullptr, 0};
    // Exported unencrypted, with no password, which is the form sign_p256_sha256 imports.
    if (int rv = gnutls_x509_privkey_export2_pkcs8(x.key, GNUTLS_X509_FMT_DER, nullptr,
                                                   GNUTLS_PKCS_PLAIN, &pkcs8);
        rv < 0) {
        return failed("exporting the key", rv);
    }
    out.private_key_pkcs8 = take(pkcs8);
    PrivKey priv;
    PubKey pub;
    gnutls_datum_t spki{nullptr, 0};
    // The abstract key is needed because the public key is derived from it, not from the x509 key
    // directly.
    if (int rv = gnutls_privkey_import_x509(priv.key, x.key, 0); rv < 0) {
        return failed("loading the key", rv);
    }
    if (int rv = gnutls_pubkey_import_privkey(pub.key, priv.key, 0, 0); rv < 0) {
        return failed("deriving the public key", rv);
    }
    if (int rv = gnutls_pubkey_export2(pub.key, GNUTLS_X509_FMT_DER, &spki); rv < 0) {
        return failed("exporting the public key", rv);
    }
    out.public_key_spki = take(spki);
    return out;
}

std::expected<std::vector<uint8_t>, std::string> sign_p256_sha256(
    std::span<const uint8_t> private_key_pkcs8, std::span<const uint8_t> message) {
    X509Key x;
    gnutls_datum_t der = view(private_key_pkcs8);
    if (int rv = gnutls_x509_privkey_import_pkcs8(x.key, &der, GNUTLS_X509_FMT_DER, nullptr,
                                                  GNUTLS_PKCS_PLAIN);
        rv < 0) {
        return failed("reading the key", rv);
    }
    PrivKey priv;
    if (int rv = gnutls_privkey_import_x509(priv.key, x.key, 0); rv < 0) {
        return failed("loading the key", rv);
    }
    gnutls_datum_t data = view(message);
    gnutls_datum_t sig{nullptr, 0};
    if (int rv = gnutls_privkey_sign_data2(priv.key, GNUTLS_SIGN_ECDSA_SHA256, 0, &data, &sig);
        rv < 0) {
        return failed("signing", rv);
    }
    return take(sig);
}

bool verify_signature(std::span<const uint8_t> spki, SignatureAlgorithm algorithm,
                      std::span<const uint8_t> message, std::span<const uint8_t> signature) {
    PubKey pub;
    gnutls_datum_t der = view(spki);
    if (gnutls_pubkey_import(pub.key, &der, GNUTLS_X509_FMT_DER) < 0) {
        return false;
    }
    gnutls_sign_algorithm_t sign;
    switch (algorithm) {
        // The curve-specific scheme ids make a key on another curve fail to verify, not only a
        // wrong signature.
        case SignatureAlgorithm::EcdsaP256Sha256: sign = GNUTLS_SIGN_ECDSA_SECP256R1_SHA256; break;
        case SignatureAlgorithm::EcdsaP384Sha384: sign = GNUTLS_SIGN_ECDSA_SECP384R1_SHA384; break;
        case SignatureAlgorithm::Ed25519: sign = GNUTLS_SIGN_EDDSA_ED25519; break;
        // A value outside the enum is rejected rather than verified with some default scheme.
        default: return false;
    }
    gnutls_datum_t data = view(message);
    gnutls_datum_t sig = view(signature);
    // Any negative GnuTLS code, whether a bad signature or another error, gives false.
    return gnutls_pubkey_verify_data2(pub.key, sign, 0, &data, &sig) >= 0;
}

}  // namespace pellix::quic
