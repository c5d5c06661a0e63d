/*
 * Maps node identities onto TLS. A node's public key becomes a server name made of its base32hex
 * key, kServerNameLabel and "invalid", and such a name decodes back to the key. NodeVerifier
 * checks a peer chain in one of two ways: as a raw Ed25519 SubjectPublicKeyInfo compared byte for
 * byte, or as an X.509 node certificate whose verified node key must match. Failures become
 * TlsError values, which verify_server and verify_client flatten to strings. TlsConfig builds one
 * TLS context from a raw key or a freshly generated certificate and shares it with every client
 * and server config.
 */
#include "pellix/endpoint/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "pellix/base/base32.hpp"
#include "platform/panic.hpp"

namespace pellix {

namespace {

std::string_view reason_name(TlsError::Reason r) {
    switch (r) {
        case TlsError::Reason::None: return "";
        case TlsError::Reason::BadEncoding: return "BadEncoding";
        case TlsError::Reason::UnknownIssuer: return "UnknownIssuer";
        case TlsError::Reason::NotValidForName: return "NotValidForName";
        case TlsError::Reason::BadSignature: return "BadSignature";
        case TlsError::Reason::Other: return "Other";
        case TlsError::Reason::BadCertChainExtensions: return "BadCertChainExtensions";
        case TlsError::Reason::Tls12NotOffered: return "Tls12NotOffered";
    }
    return "";
}

// Builds a certificate error that carries only a reason, with no node-certificate error and no
// text.
TlsError invalid(TlsError::Reason reason) { return {TlsError::Kind::InvalidCertificate, reason, std::nullopt, {}}; }

// Only a malformed certificate has a TLS reason of its own. Every other kind is kept in cert_error
// and shown by name as Other(...) through to_string.
TlsError from_cert_error(NodeCertificateError e) {
    if (e == NodeCertificateError::Malformed) {
        return invalid(TlsError::Reason::BadEncoding);
    }
    return {TlsError::Kind::InvalidCertificate, TlsError::Reason::Other, e, {}};
}

}  // namespace

std::string encode_server_name(const PublicKey& key) {
    // 32 key bytes give a 52-character label; the all-zero key, for example, gives 52 '0's before
    // the label and suffix.
    return fmt::format("{}.{}.invalid", base32hex_encode(key.as_bytes()), kServerNameLabel);
}

std::optional<PublicKey> decode_server_name(std::string_view name) {
    const auto first = name.find('.');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const auto second = name.find('.', first + 1);
    // The name must have exactly three dot-separated parts, so a missing second dot, or a third
    // dot, fails.
    if (second == std::string_view::npos || name.find('.', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    // The label and suffix are compared byte for byte, so upper case here is refused, while the
    // case of the key part is left to base32hex_decode.
    if (name.substr(first + 1, second - first - 1) != kServerNameLabel || name.substr(second + 1) != "invalid") {
        return std::nullopt;
    }
    auto bytes = base32hex_decode(name.substr(0, first));
    // A decoded length other than 32, such as one from a 51- or 53-character key part, fails
    // before any key is built.
    if (!bytes || bytes->size() != 32) {
        return std::nullopt;
    }
    auto key = PublicKey::from_bytes(*bytes);
    if (!key) {
        return std::nullopt;
    }
    return *key;
}

std::string TlsError::to_string() const {
    switch (kind) {
        case Kind::UnsupportedNameType: return "presented server name type wasn't supported";
        case Kind::InvalidCertificate:
            // For reason Other, an attached certificate error takes precedence over the text.
            if (reason == Reason::Other && cert_error) {
                return fmt::format("invalid peer certificate: Other({})", pellix::to_string(*cert_error));
            }
            if (reason == Reason::Other) {
                return fmt::format("invalid peer certificate: Other({})", text);
            }
            return fmt::format("invalid peer certificate: {}", reason_name(reason));
        case Kind::PeerMisbehaved: return fmt::format("peer misbehaved: {}", reason_name(reason));
        case Kind::PeerIncompatible: return fmt::format("peer is incompatible: {}", reason_name(reason));
        case Kind::General: return text;
    }
    return text;
}

std::expected<PublicKey, TlsError> verify_presented_certs(std::span<const std::vector<uint8_t>> chain) {
    // A chain of 0, or of 2 or more, gives a General error whose message is the text alone.
    if (chain.size() != 1) {
        return std::unexpected(TlsError{TlsError::Kind::General, TlsError::Reason::None, std::nullopt,
                                        "libp2p-tls requires exactly one certificate"});
    }
    auto cert = verify_peer_certificate(chain[0]);
    if (!cert) {
        return std::unexpected(from_cert_error(cert.error()));
    }
    return cert->peer_id();
}

std::expected<void, TlsError> NodeVerifier::verify_server_cert(std::span<const std::vector<uint8_t>> chain,
                                                               std::string_view server_name) const {
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(server_name), ec);
    if (!ec) {
        return std::unexpected(TlsError{TlsError::Kind::UnsupportedNameType, TlsError::Reason::None, {}, {}});
    }
    auto expected_key = decode_server_name(server_name);
    if (!expected_key) {
        return std::unexpected(invalid(TlsError::Reason::NotValidForName));
    }
    if (auth_ == TlsAuthentication::RawPublicKey) {
        // The check is byte-exact against the SPKI of the named key: a different key, a trailing
        // byte or a second certificate all give UnknownIssuer.
        if (chain.size() != 1 || chain[0] != raw_public_key_certificate(*expected_key)) {
            return std::unexpected(invalid(TlsError::Reason::UnknownIssuer));
        }
        return {};
    }
    auto key = verify_presented_certs(chain);
    if (!key) {
        return std::unexpected(key.error());
    }
    // A valid certificate for another node is reported as peer misbehaviour, not as a name
    // mismatch.
    if (*key != *expected_key) {
        return std::unexpected(
            TlsError{TlsError::Kind::PeerMisbehaved, TlsError::Reason::BadCertChainExtensions, {}, {}});
    }
    return {};
}

std::expected<void, TlsError> NodeVerifier::verify_client_cert(std::span<const std::vector<uint8_t>> chain) const {
    // The client side has no name to check, so any single Ed25519 raw key is accepted, whichever
    // node it names.
    if (auth_ == TlsAuthentication::RawPublicKey) {
        if (chain.size() != 1) {
            return std::unexpected(invalid(TlsError::Reason::UnknownIssuer));
        }
        // Only an Ed25519 key names a node: any other raw key would be
        // served without an identity.
        if (auto key = parse_raw_public_key(chain[0]); !key) {
            return std::unexpected(TlsError{TlsError::Kind::InvalidCertificate, TlsError::Reason::Other, std::nullopt,
                                            "raw public key is not an Ed25519 node key: " + key.error()});
        }
        return {};
    }
    // In X.509 mode a valid node certificate is enough; its key is not compared with anything.
    auto key = verify_presented_certs(chain);
    if (!key) {
        return std::unexpected(key.error());
    }
    return {};
}

std::expected<void, quic::VerifyError> NodeVerifier::verify_server(std::span<const std::vector<uint8_t>> chain,
                                                                   std::string_view server_name) const {
    // Only the message survives: the kind and reason reach QUIC as text.
    if (auto r = verify_server_cert(chain, server_name); !r) {
        return std::unexpected(quic::VerifyError{r.error().to_string()});
    }
    return {};
}

std::expected<void, quic::VerifyError> NodeVerifier::verify_client(std::span<const std::vector<uint8_t>> chain) const {
    if (auto r = verify_client_cert(chain); !r) {
        return std::unexpected(quic::VerifyError{r.error().to_string()});
    }
    return {};
}

std::expected<PublicKey, Error> peer_node_id_from_certs(const std::optional<std::vector<std::vector<uint8_t>>>& certs,
                                                        TlsAuthentication auth) {
    // The checks run in order: absence, then chain size, then the mode-specific parse of the
    // single certificate.
    if (!certs) {
        return std::unexpected(Error("no peer certificate found"));
    }
    if (certs->size() != 1) {
        return std::unexpected(Error(fmt::format("expected a single peer certificate, but {} found", certs->size())));
    }
    // Raw keys are parsed with no signature to check, while X.509 certificates go through full
    // verification.
    if (auth == TlsAuthentication::RawPublicKey) {
        auto key = parse_raw_public_key(certs->front());
        if (!key) {
            return std::unexpected(Error(key.error()));
        }
        return *key;
    }
    auto cert = verify_peer_certificate(certs->front());
    if (!cert) {
        return std::unexpected(Error(std::string(to_string(cert.error()))));
    }
    return cert->peer_id();
}

TlsConfig::TlsConfig(TlsAuthentication auth, const SecretKey& secret_key) : auth_(auth), secret_key_(secret_key) {
    quic::TlsIdentity identity;
    if (auth == TlsAuthentication::RawPublicKey) {
        identity.type = quic::CertificateType::RawPublicKey;
        identity.certificate = raw_public_key_certificate(secret_key.public_key());
        identity.private_key_pkcs8 = ed25519_pkcs8(secret_key);
    } else {
        // X.509 mode generates a new certificate and certificate key for each TlsConfig, while the
        // node key stays secret_key.
        auto generated = generate_node_certificate(secret_key);
        identity.type = quic::CertificateType::X509;
        identity.certificate = std::move(generated.certificate);
        identity.private_key_pkcs8 = std::move(generated.private_key_pkcs8);
    }
    auto context = quic::TlsContext::create(std::move(identity), std::make_shared<NodeVerifier>(auth), 256);
    SLV_ASSERT(context.has_value(), "Client cert key DER is valid; qed");
    context_ = std::move(*context);
}

quic::ClientConfig TlsConfig::make_client_config(std::vector<std::string> alpns, bool,
                                                 std::shared_ptr<const quic::TransportConfig> transport) const {
    // The bool argument is unused, and every config made here shares the one context_.
    return {context_, std::move(alpns), std::move(transport)};
}

quic::ServerConfig TlsConfig::make_server_config(std::vector<std::string> alpns, bool,
                                                 std::shared_ptr<const quic::TransportConfig> transport) const {
    return {context_, std::move(alpns), std::move(transport)};
}

std::string TlsConfig::debug_string() const {
    return fmt::format(
        "TlsConfig {{ auth: {}, secret_key: {}, cert_resolver: AlwaysResolvesCert {{ .. }}, server_verifier: "
        "ServerCertificateVerifier {{ .. }}, client_verifier: ClientCertificateVerifier {{ .. }}, session_store: .. }}",
        auth_ == TlsAuthentication::RawPublicKey ? "RawPublicKey" : "X509", SecretKey::debug_string());
}

}  // namespace pellix
