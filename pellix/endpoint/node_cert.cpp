/*
 * Builds and checks node certificates and raw public key certificates by assembling and parsing
 * DER by hand with der::tlv, der::sequence and der::Reader. generate_node_certificate makes a
 * fresh P-256 key through quic, has the node's Ed25519 key sign "libp2p-tls-handshake:" followed
 * by that key's SubjectPublicKeyInfo, and places the result in a critical extension of a
 * certificate that the P-256 key signs itself. verify_peer_certificate walks the same structure
 * back into a NodeCertificate. It then checks the validity period, the self-signature through
 * signature_scheme and verify_signature, and last the node key's signature over the same prefixed
 * message. The OID helpers build their content bytes once and share them between generation and
 * verification.
 */
#include "pellix/endpoint/node_cert.hpp"

#include <sodium.h>

#include <chrono>
#include <cstring>
#include <string>

#include "pellix/endpoint/der.hpp"
#include "pellix/quic/crypto.hpp"
#include "platform/panic.hpp"

namespace pellix {

namespace {

// Prepended to the SPKI both before the node key signs it and before that signature is verified,
// so both sides must use the same bytes.
constexpr std::string_view kSignedPrefix = "libp2p-tls-handshake:";

// Encodes the arcs as a full OID TLV and reads it back to keep only the content bytes, the form in
// which parsed OIDs are compared with same() and ==.
std::vector<uint8_t> oid_body(std::initializer_list<uint64_t> arcs) {
    auto encoded = der::oid(arcs);
    der::Reader r(encoded);
    auto t = r.read();
    return {t->value.begin(), t->value.end()};
}

// A function-local static is built on the first call, with initialisation that C++ makes
// thread-safe, and is then reused by every caller.
const std::vector<uint8_t>& oid_node_key() {
    static const auto v = oid_body({1, 3, 6, 1, 4, 1, 53594, 1, 1});
    return v;
}
const std::vector<uint8_t>& oid_ec_public_key() {
    static const auto v = oid_body({1, 2, 840, 10045, 2, 1});
    return v;
}
const std::vector<uint8_t>& oid_prime256v1() {
    static const auto v = oid_body({1, 2, 840, 10045, 3, 1, 7});
    return v;
}
const std::vector<uint8_t>& oid_secp384r1() {
    static const auto v = oid_body({1, 3, 132, 0, 34});
    return v;
}
const std::vector<uint8_t>& oid_secp521r1() {
    static const auto v = oid_body({1, 3, 132, 0, 35});
    return v;
}
const std::vector<uint8_t>& oid_ecdsa_sha256() {
    static const auto v = oid_body({1, 2, 840, 10045, 4, 3, 2});
    return v;
}
const std::vector<uint8_t>& oid_ecdsa_sha384() {
    static const auto v = oid_body({1, 2, 840, 10045, 4, 3, 3});
    return v;
}
const std::vector<uint8_t>& oid_ecdsa_sha512() {
    static const auto v = oid_body({1, 2, 840, 10045, 4, 3, 4});
    return v;
}
const std::vector<uint8_t>& oid_ed25519() {
    static const auto v = oid_body({1, 3, 101, 112});
    return v;
}
const std::vector<uint8_t>& oid_ed448() {
    static const auto v = oid_body({1, 3, 101, 113});
    return v;
}

// Compares a parsed span with a cached OID body byte for byte; differing lengths are unequal
// without reading the bytes.
bool same(std::span<const uint8_t> a, const std::vector<uint8_t>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The spki is the whole DER SubjectPublicKeyInfo, tag and length included, not just the key bits.
std::vector<uint8_t> signed_message(std::span<const uint8_t> spki) {
    std::vector<uint8_t> m(kSignedPrefix.size() + spki.size());
    std::memcpy(m.data(), kSignedPrefix.data(), kSignedPrefix.size());
    std::memcpy(m.data() + kSignedPrefix.size(), spki.data(), spki.size());
    return m;
}

// Days since 1970-01-01 in the Gregorian calendar, with years counted from March so the leap day
// falls at a year's end. Example 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080,
// and 4 * 146097 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // January and February count as months of the previous March-based year.
    y -= m <= 2;
    // Floor division for negative years, so era rounds toward minus infinity rather than toward
    // zero.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Accepts only the Z-terminated forms with seconds: UTCTime YYMMDDHHMMSSZ in 13 characters or
// GeneralizedTime YYYYMMDDHHMMSSZ in 15. Any other tag, length or character gives nullopt; a
// success is seconds since the epoch.
std::optional<int64_t> parse_time(const der::Tlv& t) {
    std::string_view s(reinterpret_cast<const char*>(t.value.data()), t.value.size());
    std::size_t year_digits;
    if (t.tag == der::kUtcTime && s.size() == 13) {
        year_digits = 2;
    } else if (t.tag == der::kGeneralizedTime && s.size() == 15) {
        year_digits = 4;
    } else {
        return std::nullopt;
    }
    if (s.back() != 'Z') {
        return std::nullopt;
    }
    // Every character but the final Z must be a digit, so num() only ever sees digits.
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return std::nullopt;
        }
    }
    auto num = [&](std::size_t at, std::size_t n) {
        int64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            v = v * 10 + (s[at + i] - '0');
        }
        return v;
    };
    int64_t year = num(0, year_digits);
    // Two-digit years 00 to 49 become 2000 to 2049, and 50 to 99 become 1900 to 1999; the
    // generated notBefore "750101000000Z" reads as 1975.
    if (year_digits == 2) {
        year += year < 50 ? 2000 : 1900;
    }
    const std::size_t p = year_digits;
    const int64_t month = num(p, 2), day = num(p + 2, 2), hour = num(p + 4, 2), minute = num(p + 6, 2),
                  second = num(p + 8, 2);
    // Each field is bounded on its own; a second of 60 is refused.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
           minute * 60 + second;
}

// A DER INTEGER from an unsigned big-endian magnitude. Leading zero bytes are dropped, but one
// byte is always kept, and a 0x00 is prepended when the top bit is set so the value stays
// positive. Example: {00, 00, 85} gives the body {00, 85}, and {00, 00} gives {00}. The input must
// not be empty.
std::vector<uint8_t> positive_integer(std::span<const uint8_t> magnitude) {
    std::size_t skip = 0;
    while (skip + 1 < magnitude.size() && magnitude[skip] == 0) {
        ++skip;
    }
    std::vector<uint8_t> body;
    if (magnitude[skip] & 0x80) {
        body.push_back(0);
    }
    body.insert(body.end(), magnitude.begin() + static_cast<std::ptrdiff_t>(skip), magnitude.end());
    return der::tlv(der::kInteger, body);
}

// The first content byte, 0, is the count of unused bits in the last byte.
std::vector<uint8_t> bit_string(std::span<const uint8_t> bits) {
    std::vector<uint8_t> body{0};
    body.insert(body.end(), bits.begin(), bits.end());
    return der::tlv(der::kBitString, body);
}

}  // namespace

// The trailing return covers values outside the enumerators, which a cast can produce.
std::string_view to_string(NodeCertificateError e) {
    switch (e) {
        case NodeCertificateError::Malformed: return "Malformed";
        case NodeCertificateError::InvalidExtension: return "InvalidExtension";
        case NodeCertificateError::NotValidNow: return "NotValidNow";
        case NodeCertificateError::UnknownCriticalExtension: return "UnknownCriticalExtension";
        case NodeCertificateError::BadNodeKey: return "BadNodeKey";
        case NodeCertificateError::BadSelfSignature: return "BadSelfSignature";
        case NodeCertificateError::UnsupportedAlgorithm: return "UnsupportedAlgorithm";
    }
    return "Malformed";
}

// A fixed 12-byte DER header followed by the 32 key bytes makes the 44-byte SubjectPublicKeyInfo;
// parse_raw_public_key accepts exactly this shape.
std::vector<uint8_t> raw_public_key_certificate(const PublicKey& key) {
    static const uint8_t kPrefix[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    std::vector<uint8_t> out(44);
    std::memcpy(out.data(), kPrefix, 12);
    std::memcpy(out.data() + 12, key.as_bytes().data(), 32);
    return out;
}

// Every level must be consumed exactly, through the empty() checks, so trailing bytes anywhere
// make the parse fail.
std::expected<PublicKey, std::string> parse_raw_public_key(std::span<const uint8_t> spki) {
    der::Reader outer(spki);
    auto seq = outer.read(der::kSequence);
    if (!seq || !outer.empty()) {
        return std::unexpected(std::string("not a SubjectPublicKeyInfo"));
    }
    der::Reader inner(seq->value);
    auto algorithm = inner.read(der::kSequence);
    auto key = inner.read(der::kBitString);
    if (!algorithm || !key || !inner.empty()) {
        return std::unexpected(std::string("not a SubjectPublicKeyInfo"));
    }
    der::Reader alg(algorithm->value);
    auto id = alg.read(der::kOid);
    // The algorithm SEQUENCE must hold the Ed25519 OID and nothing after it, so parameters are
    // refused.
    if (!id || !alg.empty() || !same(id->value, oid_ed25519())) {
        return std::unexpected(std::string("not an Ed25519 key"));
    }
    // 33 bytes: the unused-bits count, which must be 0, followed by the 32-byte key.
    if (key->value.size() != 33 || key->value[0] != 0) {
        return std::unexpected(std::string("an Ed25519 key is 32 bytes"));
    }
    // from_bytes can still refuse 32 bytes that do not form a valid key.
    auto pk = PublicKey::from_bytes(key->value.subspan(1));
    if (!pk) {
        return std::unexpected(std::string("not a valid Ed25519 key"));
    }
    return *pk;
}

// A fixed 16-byte header followed by the 32 secret-key bytes, 48 bytes in all.
std::vector<uint8_t> ed25519_pkcs8(const SecretKey& key) {
    static const uint8_t kPrefix[16] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                        0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
    std::vector<uint8_t> out(48);
    std::memcpy(out.data(), kPrefix, 16);
    std::memcpy(out.data() + 16, key.to_bytes().data(), 32);
    return out;
}

// Orders the TBSCertificate as version, serial, algorithm, issuer, validity, subject, SPKI and
// extensions, signs it with the new P-256 key, and returns the certificate with that key's PKCS#8.
// The node's secret key signs only the SPKI inside the extension.
GeneratedCertificate generate_node_certificate(const SecretKey& key) {
    auto pair = quic::generate_p256_key();
    SLV_ASSERT(pair.has_value(), "Client cert key DER is valid; qed");
    const auto& spki = pair->public_key_spki;
    // At least 65 bytes are needed because the serial hashes the last 65 bytes of the SPKI.
    SLV_ASSERT(spki.size() >= 65, "checked");
    const auto message = signed_message(spki);
    // The node key signs the prefix and the whole SPKI, which verify_peer_certificate rebuilds
    // from the SPKI it parses.
    const auto sig = key.sign(message);

    std::vector<uint8_t> signed_key_body;
    der::write(signed_key_body, der::kOctetString, key.public_key().as_bytes());
    der::write(signed_key_body, der::kOctetString, sig);
    const auto signed_key = der::tlv(der::kSequence, signed_key_body);

    uint8_t digest[crypto_hash_sha256_BYTES];
    // Hashes the last 65 bytes of the SPKI, the certificate key's point.
    crypto_hash_sha256(digest, spki.data() + spki.size() - 65, 65);
    // Clearing the top bit of the first byte keeps the serial positive; only the first 20 of the
    // 32 digest bytes are used.
    digest[0] &= 0x7f;
    const auto serial = positive_integer(std::span<const uint8_t>(digest, 20));

    // A pre-encoded INTEGER, placed inside the explicit [0] version tag.
    const uint8_t version_body[] = {0x02, 0x01, 0x02};
    const auto version = der::tlv(der::kContext0, version_body);
    const auto sig_alg = der::sequence({der::tlv(der::kOid, oid_ecdsa_sha256())});
    // Issuer and subject are the same empty SEQUENCE, and verification reads both without checking
    // their contents.
    const auto empty_name = der::tlv(der::kSequence, {});
    // A UTCTime for 1975 and a GeneralizedTime for 4096, each in the exact form parse_time
    // accepts.
    const std::string_view not_before = "750101000000Z";
    const std::string_view not_after = "40960101000000Z";
    const auto validity = der::sequence(
        {der::tlv(der::kUtcTime, std::span(reinterpret_cast<const uint8_t*>(not_before.data()), not_before.size())),
         der::tlv(der::kGeneralizedTime,
                  std::span(reinterpret_cast<const uint8_t*>(not_after.data()), not_after.size()))});
    // The pre-encoded critical flag goes between the OID and the value, the order
    // verify_peer_certificate reads.
    const uint8_t critical[] = {0x01, 0x01, 0xff};
    const auto extension = der::sequence(
        {der::tlv(der::kOid, oid_node_key()), critical, der::tlv(der::kOctetString, signed_key)});
    const auto extensions = der::tlv(der::kContext3, der::sequence({extension}));
    const auto tbs =
        der::sequence({version, serial, sig_alg, empty_name, validity, empty_name, spki, extensions});

    // The same sig_alg appears inside the TBSCertificate and again after it.
    auto cert_sig = quic::sign_p256_sha256(pair->private_key_pkcs8, tbs);
    SLV_ASSERT(cert_sig.has_value(), "self signed certificate to be generated");
    return {der::sequence({tbs, sig_alg, bit_string(*cert_sig)}), std::move(pair->private_key_pkcs8)};
}

// Validity is wall-clock time, so the system clock is used here, not a steady clock.
std::expected<NodeCertificate, NodeCertificateError> verify_peer_certificate(std::span<const uint8_t> bytes) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return verify_peer_certificate(bytes, now);
}

// Returns the first failure in a fixed order: structure (Malformed), the node-key extension
// (InvalidExtension or BadNodeKey), the validity period (NotValidNow), the algorithm pair
// (UnsupportedAlgorithm), the self-signature (BadSelfSignature), and last the node key's signature
// over the SPKI (BadNodeKey).
std::expected<NodeCertificate, NodeCertificateError> verify_peer_certificate(std::span<const uint8_t> bytes,
                                                                             int64_t now) {
    using E = NodeCertificateError;
    const auto malformed = std::unexpected(E::Malformed);
    der::Reader top(bytes);
    // Only the first TLV is read, and nothing checks what follows it in top.
    auto cert = top.read(der::kSequence);
    if (!cert) {
        return malformed;
    }
    der::Reader c(cert->value);
    auto tbs = c.read(der::kSequence);
    auto sig_alg = c.read(der::kSequence);
    auto sig_value = c.read(der::kBitString);
    // The first byte of signatureValue is the unused-bits count and must be 0; it is left out of
    // out.signature.
    if (!tbs || !sig_alg || !sig_value || !c.empty() || sig_value->value.empty() || sig_value->value[0] != 0) {
        return malformed;
    }
    NodeCertificate out{};
    // whole keeps the tag and length, because the signature covers the complete encoded
    // TBSCertificate.
    out.tbs.assign(tbs->whole.begin(), tbs->whole.end());
    out.signature.assign(sig_value->value.begin() + 1, sig_value->value.end());
    {
        der::Reader a(sig_alg->value);
        auto id = a.read(der::kOid);
        if (!id) {
            return malformed;
        }
        out.signature_algorithm.assign(id->value.begin(), id->value.end());
    }
    der::Reader t(tbs->value);
    // The version is optional; when present it must be exactly one INTEGER, whose value is not
    // checked.
    if (auto v = t.read(der::kContext0)) {
        der::Reader vr(v->value);
        auto n = vr.read(der::kInteger);
        if (!n || !vr.empty()) {
            return malformed;
        }
    }
    auto serial = t.read(der::kInteger);
    auto inner_alg = t.read(der::kSequence);
    auto issuer = t.read(der::kSequence);
    auto validity = t.read(der::kSequence);
    auto subject = t.read(der::kSequence);
    auto spki = t.read(der::kSequence);
    if (!serial || !inner_alg || !issuer || !validity || !subject || !spki) {
        return malformed;
    }
    {
        der::Reader v(validity->value);
        // Either tag is read here, and parse_time then decides between UTCTime and
        // GeneralizedTime.
        auto nb = v.read();
        auto na = v.read();
        if (!nb || !na || !v.empty()) {
            return malformed;
        }
        auto b = parse_time(*nb);
        auto a = parse_time(*na);
        if (!b || !a) {
            return malformed;
        }
        out.not_before = *b;
        out.not_after = *a;
    }
    {
        // Stored whole, because both signature checks need the DER SPKI itself.
        out.spki.assign(spki->whole.begin(), spki->whole.end());
        der::Reader s(spki->value);
        auto alg = s.read(der::kSequence);
        auto bits = s.read(der::kBitString);
        if (!alg || !bits || !s.empty() || bits->value.empty() || bits->value[0] != 0) {
            return malformed;
        }
        out.subject_public_key.assign(bits->value.begin() + 1, bits->value.end());
        der::Reader a(alg->value);
        auto id = a.read(der::kOid);
        if (!id) {
            return malformed;
        }
        out.key_algorithm.assign(id->value.begin(), id->value.end());
        // The curve OID is optional here; for an EC key, signature_scheme turns its absence into
        // Malformed.
        if (auto curve = a.read(der::kOid)) {
            out.key_curve.assign(curve->value.begin(), curve->value.end());
        }
    }
    // Optional unique ids, then the extensions.
    t.read(0x81);
    t.read(0x82);
    bool found = false;
    // A certificate with no extensions ends as Malformed below, because the node-key extension is
    // required.
    if (auto ext = t.read(der::kContext3)) {
        der::Reader er(ext->value);
        auto list = er.read(der::kSequence);
        if (!list || !er.empty()) {
            return malformed;
        }
        der::Reader items(list->value);
        while (!items.empty()) {
            auto item = items.read(der::kSequence);
            if (!item) {
                return malformed;
            }
            der::Reader x(item->value);
            auto id = x.read(der::kOid);
            if (!id) {
                return malformed;
            }
            bool is_critical = false;
            // A missing BOOLEAN means non-critical; a present one must be a single byte, and any
            // non-zero byte counts as true.
            if (auto crit = x.read(der::kBoolean)) {
                if (crit->value.size() != 1) {
                    return malformed;
                }
                is_critical = crit->value[0] != 0;
            }
            auto value = x.read(der::kOctetString);
            if (!value || !x.empty()) {
                return malformed;
            }
            if (same(id->value, oid_node_key())) {
                // A second node-key extension is Malformed, so a certificate can carry only one
                // node key.
                if (found) {
                    return malformed;
                }
                found = true;
                der::Reader sk(value->value);
                auto seq = sk.read(der::kSequence);
                if (!seq || !sk.empty()) {
                    return std::unexpected(E::InvalidExtension);
                }
                der::Reader parts(seq->value);
                auto pk = parts.read(der::kOctetString);
                auto ps = parts.read(der::kOctetString);
                if (!pk || !ps || !parts.empty()) {
                    return std::unexpected(E::InvalidExtension);
                }
                auto key = PublicKey::from_bytes(pk->value);
                // The signature must be 64 bytes, exactly what is copied into node_signature.
                if (!key || ps->value.size() != 64) {
                    return std::unexpected(E::BadNodeKey);
                }
                out.node_key = *key;
                std::memcpy(out.node_signature.data(), ps->value.data(), 64);
            } else if (is_critical) {
                return std::unexpected(E::UnknownCriticalExtension);
            }
        }
    }
    if (!found) {
        return malformed;
    }
    // Both bounds are inclusive: a now equal to not_before or not_after passes.
    if (now < out.not_before || now > out.not_after) {
        return std::unexpected(E::NotValidNow);
    }
    auto scheme = out.signature_scheme();
    if (!scheme) {
        return std::unexpected(scheme.error());
    }
    // The self-signature is checked with the certificate's own SPKI over the stored TBS bytes.
    if (!out.verify_signature(*scheme, out.tbs, out.signature)) {
        return std::unexpected(E::BadSelfSignature);
    }
    // node_key is set at this point, because found was true.
    if (!out.node_key->verify(signed_message(out.spki), out.node_signature)) {
        return std::unexpected(E::BadNodeKey);
    }
    return out;
}

// An EC key needs a curve and its matching hash: P-256 with SHA-256, P-384 with SHA-384, or P-521
// with SHA-512; any other pairing is UnsupportedAlgorithm. Any other key algorithm is judged by
// the signature OID alone.
std::expected<SignatureScheme, NodeCertificateError> NodeCertificate::signature_scheme() const {
    if (key_algorithm == oid_ec_public_key()) {
        if (key_curve.empty()) {
            return std::unexpected(NodeCertificateError::Malformed);
        }
        if (key_curve == oid_prime256v1() && signature_algorithm == oid_ecdsa_sha256()) {
            return SignatureScheme::EcdsaSecp256r1Sha256;
        }
        if (key_curve == oid_secp384r1() && signature_algorithm == oid_ecdsa_sha384()) {
            return SignatureScheme::EcdsaSecp384r1Sha384;
        }
        if (key_curve == oid_secp521r1() && signature_algorithm == oid_ecdsa_sha512()) {
            return SignatureScheme::EcdsaSecp521r1Sha512;
        }
        return std::unexpected(NodeCertificateError::UnsupportedAlgorithm);
    }
    if (signature_algorithm == oid_ed25519()) {
        return SignatureScheme::Ed25519;
    }
    if (signature_algorithm == oid_ed448()) {
        return SignatureScheme::Ed448;
    }
    return std::unexpected(NodeCertificateError::UnsupportedAlgorithm);
}

bool NodeCertificate::verify_signature(SignatureScheme scheme, std::span<const uint8_t> message,
                                       std::span<const uint8_t> sig) const {
    // Refuses any scheme that differs from the one given by the certificate's own OIDs, so the
    // certificate, not the caller, decides how it is checked.
    auto own = signature_scheme();
    if (!own || *own != scheme) {
        return false;
    }
    switch (scheme) {
        case SignatureScheme::EcdsaSecp256r1Sha256:
            return quic::verify_signature(spki, quic::SignatureAlgorithm::EcdsaP256Sha256, message, sig);
        case SignatureScheme::EcdsaSecp384r1Sha384:
            return quic::verify_signature(spki, quic::SignatureAlgorithm::EcdsaP384Sha384, message, sig);
        case SignatureScheme::Ed25519:
            return quic::verify_signature(spki, quic::SignatureAlgorithm::Ed25519, message, sig);
        // Any scheme without a case above returns false.
        default: return false;
    }
}

}  // namespace pellix
