// TLS 1.3 for QUIC on GnuTLS: what a node presents (its identity), how the
// peer's certificate is checked (a verifier of the caller's), client session
// resumption, and the ALPN lists. The endpoint builds its policy on these;
// only this folder touches GnuTLS.
//
// A `TlsContext` is immutable after creation and shared by every connection
// made from it; its session cache locks itself. Verifiers are called on the
// thread that drives the handshake, concurrently for many connections.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <list>
#include <vector>

namespace pellix::quic {

enum class CertificateType : uint8_t { X509, RawPublicKey };

// What this node presents: for raw public keys the DER SubjectPublicKeyInfo,
// for X.509 the DER certificate; the signing key as a PKCS#8 DER document.
struct TlsIdentity {
    CertificateType type = CertificateType::RawPublicKey;
    std::vector<uint8_t> certificate;
    std::vector<uint8_t> private_key_pkcs8;
};

// A refused peer certificate, with the text of why.
struct VerifyError {
    std::string text;
};

// Checks the peer's certificate chain (as sent, end-entity first) during the
// handshake. Refusing fails the handshake with a bad-certificate alert.
class PeerVerifier {
public:
    virtual ~PeerVerifier() = default;
    // On the connecting side; `server_name` is the name the client asked for.
    virtual std::expected<void, VerifyError> verify_server(
        std::span<const std::vector<uint8_t>> chain, std::string_view server_name) const = 0;
    // On the accepting side.
    virtual std::expected<void, VerifyError> verify_client(
        std::span<const std::vector<uint8_t>> chain) const = 0;
};

// Client sessions for resumption, per server name; the oldest go first once
// `capacity` are kept. Thread-safe.
class SessionCache {
public:
    explicit SessionCache(std::size_t capacity) : capacity_(capacity) {}
    void put(const std::string& server_name, std::vector<uint8_t> session);
    std::optional<std::vector<uint8_t>> get(const std::string& server_name) const;

private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::list<std::string> order_;  // oldest first
    std::unordered_map<std::string, std::pair<std::vector<uint8_t>, std::list<std::string>::iterator>>
        sessions_;
};

struct GnutlsCredentials;

// Credentials, verifier, session cache and server ticket key of one node.
class TlsContext {
public:
    // Fails when GnuTLS does not accept the identity's key or certificate.
    static std::expected<std::shared_ptr<TlsContext>, std::string> create(
        TlsIdentity identity, std::shared_ptr<const PeerVerifier> verifier,
        std::size_t session_cache_size = 256);
    ~TlsContext();

    CertificateType certificate_type() const { return identity_.type; }
    const TlsIdentity& identity() const { return identity_; }
    const PeerVerifier& verifier() const { return *verifier_; }
    SessionCache& session_cache() const { return *sessions_; }
    GnutlsCredentials& credentials() const { return *credentials_; }

private:
    TlsContext() = default;
    TlsIdentity identity_;
    std::shared_ptr<const PeerVerifier> verifier_;
    std::unique_ptr<SessionCache> sessions_;
    std::unique_ptr<GnutlsCredentials> credentials_;
};

}  // namespace pellix::quic
