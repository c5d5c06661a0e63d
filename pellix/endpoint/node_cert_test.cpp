/*
 * Tests node certificates, raw public keys, server names and the TLS verifiers built on them.
 * Certificates from generate_node_certificate are checked for their node key and inclusive
 * validity window. They are then damaged, directly or through resign, which edits and re-signs the
 * TBSCertificate, to bring out each NodeCertificateError kind. External openssl and certtool runs
 * confirm that other parsers read the DER. Table tests drive NodeVerifier and
 * peer_node_id_from_certs in both raw-key and X.509 modes and pin the exact error strings.
 */
#include "pellix/endpoint/node_cert.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>

#include "pellix/endpoint/der.hpp"
#include "pellix/endpoint/tls.hpp"
#include "pellix/quic/crypto.hpp"

namespace pellix {
namespace {

constexpr int64_t kNotBefore = 157766400;  // 1975-01-01T00:00:00Z
constexpr int64_t kNotAfter = 67090118400;  // 4096-01-01T00:00:00Z

// The node-key extension of `cert`, found by its OID bytes.
std::size_t find(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
    // Returns the offset of the first occurrence of needle in hay, or npos when it is absent; an
    // empty needle matches at offset 0.
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? std::string::npos : static_cast<std::size_t>(it - hay.begin());
}

TEST(NodeCertificates, GeneratedCertificateVerifiesToTheNodeKey) {
    const auto key = SecretKey::generate();
    const auto generated = generate_node_certificate(key);
    auto cert = verify_peer_certificate(generated.certificate);
    ASSERT_TRUE(cert.has_value()) << to_string(cert.error());
    EXPECT_EQ(cert->peer_id(), key.public_key());
    EXPECT_EQ(cert->signature_scheme(), SignatureScheme::EcdsaSecp256r1Sha256);
    EXPECT_EQ(cert->spki.size(), 91u);
    EXPECT_EQ(cert->not_before, kNotBefore);
    EXPECT_EQ(cert->not_after, kNotAfter);

    // A second certificate of the same node has a new key and serial.
    const auto again = generate_node_certificate(key);
    // The node key is the same for both calls, so any difference between them comes from the
    // per-call certificate key and serial.
    EXPECT_NE(again.certificate, generated.certificate);
    EXPECT_EQ(verify_peer_certificate(again.certificate)->peer_id(), key.public_key());

    // Bytes after the certificate are not looked at.
    auto trailing = generated.certificate;
    trailing.push_back(0);
    // Unlike the raw-key parse tested below, where a single extra byte is refused.
    EXPECT_TRUE(verify_peer_certificate(trailing).has_value());
}

TEST(NodeCertificates, ValidityBoundsAreInclusive) {
    const auto generated = generate_node_certificate(SecretKey::generate());
    const std::pair<int64_t, bool> cases[] = {
        {kNotBefore - 1, false}, {kNotBefore, true}, {kNotAfter, true}, {kNotAfter + 1, false}};
    // Each failing case lies exactly one second past a bound and must fail with NotValidNow, not
    // with any other kind.
    for (auto [now, ok] : cases) {
        auto r = verify_peer_certificate(generated.certificate, now);
        EXPECT_EQ(r.has_value(), ok) << now;
        if (!ok) {
            EXPECT_EQ(r.error(), NodeCertificateError::NotValidNow);
        }
    }
}

// The TBSCertificate of `cert`, changed by `edit`, signed again with `key`.
std::vector<uint8_t> resign(const std::vector<uint8_t>& cert, const std::vector<uint8_t>& key,
                            const std::function<void(std::vector<uint8_t>&)>& edit) {
    // The outer SEQUENCE's first element is the TBSCertificate and its second is the signature
    // algorithm, which is copied through unchanged.
    der::Reader top(cert);
    der::Reader parts(top.read()->value);
    auto tbs_tlv = parts.read();
    auto alg = parts.read();
    std::vector<uint8_t> tbs(tbs_tlv->whole.begin(), tbs_tlv->whole.end());
    // Edits must keep every length, because no DER length inside the TBS is recomputed: a tag or
    // value byte may change, but the size may not.
    edit(tbs);
    auto sig = quic::sign_p256_sha256(key, tbs);
    // The leading 0 is the BIT STRING's unused-bits count, and the new signature follows it.
    std::vector<uint8_t> bits{0};
    bits.insert(bits.end(), sig->begin(), sig->end());
    // Only the outer SEQUENCE is rebuilt, so only its length follows the new signature's size.
    return der::sequence({tbs, std::vector<uint8_t>(alg->whole.begin(), alg->whole.end()),
                          der::tlv(der::kBitString, bits)});
}

TEST(NodeCertificates, DamageIsReportedByKind) {
    const auto generated = generate_node_certificate(SecretKey::generate());
    const auto& cert = generated.certificate;
    const auto& key = generated.private_key_pkcs8;
    const auto ext_oid = der::oid({1, 3, 6, 1, 4, 1, 53594, 1, 1});
    // Offsets inside the TBSCertificate, which starts 4 bytes into the certificate.
    const std::size_t ext = find(cert, ext_oid) - 4;
    // After the OID: BOOLEAN TRUE (3), OCTET STRING header (2), 30 64 04 20 key 04 40 signature.
    const std::size_t value = ext + ext_oid.size() + 3 + 2;
    // From value, this skips 30 64 04 20 (4 bytes), the 32 key bytes and the 04 40 header (2
    // bytes), so node_sig is the first byte of the node signature and node_sig - 2 is its 04 tag.
    const std::size_t node_sig = value + 4 + 32 + 2;

    {
        auto damaged = cert;
        // The certificate ends with its own signature, so a bit flipped 5 bytes from the end
        // breaks only the self-signature.
        damaged[cert.size() - 5] ^= 0x01;
        EXPECT_EQ(verify_peer_certificate(damaged).error(), NodeCertificateError::BadSelfSignature);
    }
    // After re-signing, the self-signature is sound and only the byte 10 into the node signature
    // differs; the verifier reports this as BadNodeKey.
    EXPECT_EQ(verify_peer_certificate(resign(cert, key, [&](auto& tbs) { tbs[node_sig + 10] ^= 1; })).error(),
              NodeCertificateError::BadNodeKey);
    // The extension's value made a SEQUENCE of one OCTET STRING and a NULL.
    EXPECT_EQ(verify_peer_certificate(resign(cert, key, [&](auto& tbs) { tbs[node_sig - 2] = der::kInteger; })).error(),
              NodeCertificateError::InvalidExtension);
    // Not critical: still accepted.
    EXPECT_TRUE(verify_peer_certificate(resign(cert, key, [&](auto& tbs) { tbs[ext + ext_oid.size() + 2] = 0; })));
    // Another OID, critical: unknown; not critical: ignored, and then missing.
    EXPECT_EQ(verify_peer_certificate(resign(cert, key, [&](auto& tbs) { tbs[ext + ext_oid.size() - 1] = 2; })).error(),
              NodeCertificateError::UnknownCriticalExtension);
    EXPECT_EQ(verify_peer_certificate(resign(cert, key, [&](auto& tbs) {
                  // ext + ext_oid.size() - 1 is the OID's last content byte, so writing 2 changes
                  // its final arc. The next line zeroes the BOOLEAN's value byte, which makes the
                  // extension non-critical. With both edits the node-key extension is absent,
                  // hence Malformed.
                  tbs[ext + ext_oid.size() - 1] = 2;
                  tbs[ext + ext_oid.size() + 2] = 0;
              })).error(),
              NodeCertificateError::Malformed);
    // A new certificate key under the old extension, signed by the new key.
    auto fresh = quic::generate_p256_key();
    auto swapped = resign(cert, fresh->private_key_pkcs8, [&](auto& tbs) {
        // The fresh SPKI is written over the old one in place, as resign requires. The extension
        // still carries the node signature made for the old key, so the certificate verifies under
        // its new key but fails as BadNodeKey.
        const auto old_spki = verify_peer_certificate(cert)->spki;
        auto at = std::search(tbs.begin(), tbs.end(), old_spki.begin(), old_spki.end());
        std::copy(fresh->public_key_spki.begin(), fresh->public_key_spki.end(), at);
    });
    EXPECT_EQ(verify_peer_certificate(swapped).error(), NodeCertificateError::BadNodeKey);

    // Every truncation, from empty input to a certificate missing only its last byte, must be
    // Malformed rather than a signature or key error.
    for (std::size_t cut : {std::size_t{0}, std::size_t{10}, cert.size() / 2, cert.size() - 1}) {
        EXPECT_EQ(verify_peer_certificate(std::span(cert).first(cut)).error(), NodeCertificateError::Malformed);
    }
}

TEST(NodeCertificates, ReadableByOpensslAndCerttool) {
    const auto generated = generate_node_certificate(SecretKey::generate());
    // The process id keeps concurrent test processes from sharing one directory.
    const auto dir = std::filesystem::temp_directory_path() / ("pellix-cert-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "node.der";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(generated.certificate.data()),
                  static_cast<std::streamsize>(generated.certificate.size()));
    }
    const auto text = dir / "openssl.txt";
    // Output and errors go to a file so the text can be searched below; exit status 0 means
    // openssl parsed the DER.
    const int openssl = std::system(("openssl x509 -inform DER -in " + path.string() + " -noout -text > " +
                                     text.string() + " 2>&1")
                                        .c_str());
    EXPECT_EQ(openssl, 0);
    std::ifstream in(text);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("1.3.6.1.4.1.53594.1.1: critical"), std::string::npos) << all;
    EXPECT_NE(all.find("Not Before: Jan  1 00:00:00 1975 GMT"), std::string::npos) << all;
    EXPECT_NE(all.find("Not After : Jan  1 00:00:00 4096 GMT"), std::string::npos) << all;
    // certtool is optional and runs only when it is found on PATH.
    if (std::system("command -v certtool > /dev/null 2>&1") == 0) {
        EXPECT_EQ(std::system(("certtool -i --inder --infile " + path.string() + " > /dev/null 2>&1").c_str()), 0);
    }
    // EXPECT failures do not return early, so this cleanup also runs after a failed check.
    std::filesystem::remove_all(dir);
}

TEST(RawPublicKeys, SubjectPublicKeyInfoBytes) {
    std::array<uint8_t, 32> zero{};
    const auto key = *PublicKey::from_bytes(zero);
    const auto spki = raw_public_key_certificate(key);
    const std::vector<uint8_t> prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    // 12 prefix bytes plus the 32 key bytes.
    ASSERT_EQ(spki.size(), 44u);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), spki.begin()));
    EXPECT_EQ(parse_raw_public_key(spki), key);
    auto longer = spki;
    longer.push_back(0);
    // The length must be exact: one trailing byte makes the parse fail.
    EXPECT_FALSE(parse_raw_public_key(longer).has_value());
}

TEST(ServerNames, EncodeAndDecode) {
    std::array<uint8_t, 32> zero{};
    const auto key = *PublicKey::from_bytes(zero);
    const std::string name = encode_server_name(key);
    // 32 bytes are 256 bits, which base32hex writes as 52 characters without padding (51
    // characters hold only 255 bits); all-zero bytes give all '0'.
    EXPECT_EQ(name, std::string(52, '0') + ".pellix.invalid");
    EXPECT_EQ(decode_server_name(name), key);
    const auto other = SecretKey::generate().public_key();
    auto upper = encode_server_name(other);
    // Only the 52 key characters are upper-cased, and decoding accepts either case there.
    std::transform(upper.begin(), upper.begin() + 52, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_EQ(decode_server_name(upper), other);
    const std::string refused[] = {
        std::string(51, '0') + ".pellix.invalid",  std::string(53, '0') + ".pellix.invalid",
        std::string(51, '0') + "1.pellix.invalid", std::string(52, '0') + ".pellix.invalid.x",
        std::string(52, '0') + ".pellix",          std::string(52, '0') + ".pellix.test",
        std::string(52, '0') + ".PELLIX.invalid",  std::string(52, '0') + ".pellix.INVALID",
    };
    // Refused: key labels of the wrong length; a final '1' whose set bit falls in the 4 bits past
    // 256; an extra or missing label; another suffix; and upper case anywhere outside the key
    // label.
    for (const auto& r : refused) {
        EXPECT_FALSE(decode_server_name(r).has_value()) << r;
    }
}

TEST(Verifiers, RawKeysTable) {
    const auto server_key = SecretKey::generate().public_key();
    const auto other_key = SecretKey::generate().public_key();
    const auto name = encode_server_name(server_key);
    NodeVerifier verifier(TlsAuthentication::RawPublicKey);
    using Chain = std::vector<std::vector<uint8_t>>;
    auto own = raw_public_key_certificate(server_key);
    auto longer = own;
    longer.push_back(0);
    struct Case {
        const char* name;
        Chain chain;
        std::string server_name;
        std::optional<std::string> error;
    };
    // In raw-key mode, only a byte-exact match with the SPKI of the named key passes. An IP
    // literal is refused as an unsupported name type before any decoding.
    const Case cases[] = {
        {"the named key", {own}, name, std::nullopt},
        {"another valid key", {raw_public_key_certificate(other_key)}, name, "invalid peer certificate: UnknownIssuer"},
        {"45 bytes", {longer}, name, "invalid peer certificate: UnknownIssuer"},
        {"with an intermediate", {own, own}, name, "invalid peer certificate: UnknownIssuer"},
        {"an IP address", {own}, "127.0.0.1", "presented server name type wasn't supported"},
        {"not a node name", {own}, "example.org", "invalid peer certificate: NotValidForName"},
    };
    for (const auto& c : cases) {
        auto r = verifier.verify_server_cert(c.chain, c.server_name);
        EXPECT_EQ(r.has_value(), !c.error) << c.name;
        if (c.error && !r) {
            EXPECT_EQ(r.error().to_string(), *c.error) << c.name;
        }
    }
    // The client side has no name to match, so any single parsable raw key passes, but a chain of
    // two does not.
    EXPECT_TRUE(verifier.verify_client_cert(Chain{raw_public_key_certificate(other_key)}));
    EXPECT_FALSE(verifier.verify_client_cert(Chain{own, own}));
}

TEST(Verifiers, PeerNodeIdFromCertificates) {
    const auto key = SecretKey::generate();
    const auto spki = raw_public_key_certificate(key.public_key());
    using Chain = std::vector<std::vector<uint8_t>>;
    EXPECT_EQ(peer_node_id_from_certs(Chain{spki}, TlsAuthentication::RawPublicKey), key.public_key());
    // An absent chain and a chain of any size other than 1 give distinct messages; the second
    // includes the count.
    EXPECT_EQ(peer_node_id_from_certs(std::nullopt, TlsAuthentication::RawPublicKey).error().message(),
              "no peer certificate found");
    EXPECT_EQ(peer_node_id_from_certs(Chain{spki, spki}, TlsAuthentication::RawPublicKey).error().message(),
              "expected a single peer certificate, but 2 found");
    EXPECT_EQ(peer_node_id_from_certs(Chain{}, TlsAuthentication::RawPublicKey).error().message(),
              "expected a single peer certificate, but 0 found");
    const auto x509 = generate_node_certificate(key);
    EXPECT_EQ(peer_node_id_from_certs(Chain{x509.certificate}, TlsAuthentication::X509), key.public_key());

    NodeVerifier verifier(TlsAuthentication::X509);
    EXPECT_TRUE(verifier.verify_server_cert(Chain{x509.certificate}, encode_server_name(key.public_key())));
    // In X.509 mode, a valid certificate for another node is a peer fault, not a name mismatch as
    // it is in raw-key mode.
    EXPECT_EQ(verifier.verify_server_cert(Chain{x509.certificate}, encode_server_name(SecretKey::generate().public_key()))
                  .error()
                  .to_string(),
              "peer misbehaved: BadCertChainExtensions");
    EXPECT_EQ(verifier.verify_client_cert(Chain{x509.certificate, x509.certificate}).error().to_string(),
              "libp2p-tls requires exactly one certificate");
}

}  // namespace
}  // namespace pellix
