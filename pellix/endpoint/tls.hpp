// How nodes authenticate each other in TLS 1.3: the identity a node presents
// (its raw Ed25519 key, or an X.509 node certificate), the TLS server name
// that carries the node id a client expects, the two peer verifiers, and
// `TlsConfig`, which makes the QUIC client and server configurations.
//
// Trust is asymmetric: a client accepts only the exact key named by the
// server name; a server accepts any Ed25519 key, whose possession the
// handshake signature proves, and reads the client's identity afterwards.
// Everything here is immutable after creation and used from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/base/error.hpp"
#include "pellix/base/key.hpp"
#include "pellix/endpoint/node_cert.hpp"
#include "pellix/quic/endpoint.hpp"
#include "pellix/quic/tls.hpp"

namespace pellix {

enum class TlsAuthentication : uint8_t { X509 = 0, RawPublicKey = 1 };

// The label between the node id and "invalid" in every node's server name.
inline constexpr std::string_view kServerNameLabel = "pellix";

// "<52 base32hex characters of the key>.pellix.invalid"
std::string encode_server_name(const PublicKey& key);
std::optional<PublicKey> decode_server_name(std::string_view name);

// A refusal of the peer's certificate, in the classes TLS errors come in.
struct TlsError {
    enum class Kind : uint8_t { UnsupportedNameType, InvalidCertificate, PeerMisbehaved, PeerIncompatible, General };
    enum class Reason : uint8_t {
        None, BadEncoding, UnknownIssuer, NotValidForName, BadSignature, Other, BadCertChainExtensions,
        Tls12NotOffered,
    };
    Kind kind = Kind::General;
    Reason reason = Reason::None;
    std::optional<NodeCertificateError> cert_error;  // Other
    std::string text;                                // General, and the detail of Other

    std::string to_string() const;
    friend bool operator==(const TlsError&, const TlsError&) = default;
};

// X.509 mode: the single presented certificate checked as a node
// certificate; its node key.
std::expected<PublicKey, TlsError> verify_presented_certs(std::span<const std::vector<uint8_t>> chain);

// The verifiers of both sides for one authentication mode.
class NodeVerifier final : public quic::PeerVerifier {
public:
    explicit NodeVerifier(TlsAuthentication auth) : auth_(auth) {}

    std::expected<void, TlsError> verify_server_cert(std::span<const std::vector<uint8_t>> chain,
                                                     std::string_view server_name) const;
    std::expected<void, TlsError> verify_client_cert(std::span<const std::vector<uint8_t>> chain) const;

    std::expected<void, quic::VerifyError> verify_server(std::span<const std::vector<uint8_t>> chain,
                                                         std::string_view server_name) const override;
    std::expected<void, quic::VerifyError> verify_client(std::span<const std::vector<uint8_t>> chain) const override;

private:
    TlsAuthentication auth_;
};

// The node id the peer's certificates prove.
std::expected<PublicKey, Error> peer_node_id_from_certs(const std::optional<std::vector<std::vector<uint8_t>>>& certs,
                                                        TlsAuthentication auth);

class TlsConfig {
public:
    // Builds the node's certificate and signing key; a failure is a broken
    // invariant.
    TlsConfig(TlsAuthentication auth, const SecretKey& secret_key);

    TlsAuthentication auth() const { return auth_; }
    const SecretKey& secret_key() const { return secret_key_; }
    const std::shared_ptr<const quic::TlsContext>& context() const { return context_; }

    // `keylog` is accepted for the interface's sake: handshake secrets are
    // never written anywhere.
    quic::ClientConfig make_client_config(std::vector<std::string> alpns, bool keylog,
                                          std::shared_ptr<const quic::TransportConfig> transport) const;
    quic::ServerConfig make_server_config(std::vector<std::string> alpns, bool keylog,
                                          std::shared_ptr<const quic::TransportConfig> transport) const;

    std::string debug_string() const;

private:
    TlsAuthentication auth_;
    SecretKey secret_key_;
    std::shared_ptr<const quic::TlsContext> context_;
};

}  // namespace pellix
