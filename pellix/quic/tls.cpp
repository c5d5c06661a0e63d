/*
 * Builds the GnuTLS side of QUIC's TLS 1.3. TlsContext::create loads the node's identity, a raw
 * public key or an X.509 certificate, into shared credentials, together with a matching priority
 * string, a peer verification callback and a session ticket key. make_client_session and
 * make_server_session then make one GnuTLS session per connection from a context, hand it to
 * ngtcp2 and set ALPN. Clients also send the server name and offer any cached session; servers
 * demand a client certificate and issue tickets. SessionCache keeps the latest resumption data per
 * server name and drops the oldest entry first.
 */
#include "pellix/quic/tls.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "pellix/quic/tls_session.hpp"
#include "platform/panic.hpp"

namespace pellix::quic {

namespace {

// TLS 1.3 only, the library's AEADs, and the three handshake signature
// schemes nodes accept. QUIC needs the middlebox compatibility mode off.
// X25519 alone is offered first: with the library's default order a client
// makes a P-256 key share as well, which costs more than the rest of its
// handshake crypto; a peer that only speaks P-256 gets a retry request.
constexpr const char* kPriorityRawKeys =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-SIGN-ALL:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-EDDSA-ED25519:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";
// The same as the raw key string except for the certificate types, which are X.509 for both sides.
constexpr const char* kPriorityX509 =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-SIGN-ALL:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-EDDSA-ED25519:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-CTYPE-ALL:+CTYPE-CLI-X509:+CTYPE-SRV-X509:%DISABLE_TLS13_COMPAT_MODE";

void no_keylog() {}

// Handshake secrets never leave the process, whatever SSLKEYLOGFILE says.
int discard_keylog(gnutls_session_t, const char*, const gnutls_datum_t*) {
    no_keylog();
    return 0;
}

// A non-owning view; the vector must outlive every use of the datum.
gnutls_datum_t datum(const std::vector<uint8_t>& bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// An empty list leaves ALPN unset and reports success; the datums point into the caller's strings.
int set_alpns(gnutls_session_t session, const std::vector<std::string>& alpns, unsigned flags) {
    if (alpns.empty()) {
        return 0;
    }
    std::vector<gnutls_datum_t> list;
    list.reserve(alpns.size());
    for (const auto& alpn : alpns) {
        list.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                        static_cast<unsigned>(alpn.size())});
    }
    return gnutls_alpn_set_protocols(session, list.data(), static_cast<unsigned>(list.size()), flags);
}

int common_setup(gnutls_session_t session, const TlsContext& context, void* conn_ref) {
    // Set before anything that can fail, so no session made here has the library's own keylog
    // path.
    gnutls_session_set_keylog_function(session, discard_keylog);
    auto& creds = context.credentials();
    if (int rv = gnutls_priority_set(session, creds.priority); rv != 0) {
        return rv;
    }
    if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds.credentials); rv != 0) {
        return rv;
    }
    // conn_ref becomes the session pointer, which is how callbacks on this session reach their
    // connection.
    gnutls_session_set_ptr(session, conn_ref);
    return 0;
}

unsigned init_flags(const TlsContext& context) {
    // QUIC carries no EndOfEarlyData message, hence GNUTLS_NO_END_OF_EARLY_DATA; without
    // GNUTLS_ENABLE_RAWPK the raw key certificate type cannot be negotiated.
    unsigned flags = GNUTLS_NONBLOCK | GNUTLS_NO_END_OF_EARLY_DATA;
    if (context.certificate_type() == CertificateType::RawPublicKey) {
        flags |= GNUTLS_ENABLE_RAWPK;
    }
    return flags;
}

}  // namespace

// Each member is freed only if it was made, so a context whose create stopped partway is still
// torn down; the ticket key is zeroed before it is freed.
GnutlsCredentials::~GnutlsCredentials() {
    if (credentials != nullptr) {
        gnutls_certificate_free_credentials(credentials);
    }
    if (priority != nullptr) {
        gnutls_priority_deinit(priority);
    }
    if (ticket_key.data != nullptr) {
        gnutls_memset(ticket_key.data, 0, ticket_key.size);
        gnutls_free(ticket_key.data);
    }
}

void SessionCache::put(const std::string& server_name, std::vector<uint8_t> session) {
    std::lock_guard lock(mutex_);
    // A replaced entry is erased first, so it moves to the newest position.
    if (auto it = sessions_.find(server_name); it != sessions_.end()) {
        order_.erase(it->second.second);
        sessions_.erase(it);
    }
    // Evicts the oldest entries until there is room for one more. Example: capacity 2 holding a
    // then b; putting c drops a and leaves b, c.
    while (!order_.empty() && sessions_.size() >= capacity_) {
        sessions_.erase(order_.front());
        order_.pop_front();
    }
    // With capacity 0 the loop above has emptied the cache, and nothing is stored.
    if (capacity_ == 0) {
        return;
    }
    order_.push_back(server_name);
    sessions_.emplace(server_name, std::make_pair(std::move(session), std::prev(order_.end())));
}

std::optional<std::vector<uint8_t>> SessionCache::get(const std::string& server_name) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(server_name);
    if (it == sessions_.end()) {
        return std::nullopt;
    }
    // Returns a copy; a lookup does not change the order, so eviction follows insertion order, not
    // use.
    return it->second.first;
}

std::expected<std::shared_ptr<TlsContext>, std::string> TlsContext::create(
    TlsIdentity identity, std::shared_ptr<const PeerVerifier> verifier, std::size_t session_cache_size) {
    // new because the constructor is private; the owned members are made before any step that can
    // fail, so an abandoned context frees whatever was allocated.
    std::shared_ptr<TlsContext> context(new TlsContext());
    context->identity_ = std::move(identity);
    context->verifier_ = std::move(verifier);
    context->sessions_ = std::make_unique<SessionCache>(session_cache_size);
    context->credentials_ = std::make_unique<GnutlsCredentials>();
    auto& creds = *context->credentials_;
    auto error = [](const char* what, int rv) {
        return std::unexpected(std::string(what) + ": " + gnutls_strerror(rv));
    };
    if (int rv = gnutls_certificate_allocate_credentials(&creds.credentials); rv != 0) {
        return error("allocating credentials", rv);
    }
    const auto& id = context->identity_;
    gnutls_datum_t cert = datum(id.certificate);
    gnutls_datum_t key = datum(id.private_key_pkcs8);
    if (id.type == CertificateType::RawPublicKey) {
        if (int rv = gnutls_certificate_set_rawpk_key_mem(creds.credentials, &cert, &key,
                                                          GNUTLS_X509_FMT_DER, nullptr, 0, nullptr,
                                                          0, 0);
            rv < 0) {
            return error("loading the raw public key", rv);
        }
    } else {
        if (int rv = gnutls_certificate_set_x509_key_mem2(creds.credentials, &cert, &key,
                                                          GNUTLS_X509_FMT_DER, nullptr, 0);
            rv < 0) {
            return error("loading the certificate", rv);
        }
    }
    // Installed for both certificate types, so the peer of every handshake goes through
    // tls_verify_peer.
    gnutls_certificate_set_verify_function(creds.credentials, tls_verify_peer);
    const char* priority = id.type == CertificateType::RawPublicKey ? kPriorityRawKeys : kPriorityX509;
    if (int rv = gnutls_priority_init2(&creds.priority, priority, nullptr, 0); rv != 0) {
        return error("the priority string", rv);
    }
    // One ticket key per context, shared by every server session made from it.
    if (int rv = gnutls_session_ticket_key_generate(&creds.ticket_key); rv != 0) {
        return error("the session ticket key", rv);
    }
    return context;
}

TlsContext::~TlsContext() = default;

int make_client_session(gnutls_session_t* session, const TlsContext& context,
                        const std::vector<std::string>& alpns, const std::string& server_name,
                        void* conn_ref) {
    if (int rv = gnutls_init(session, GNUTLS_CLIENT | init_flags(context)); rv != 0) {
        return rv;
    }
    // ngtcp2's failure code is not a GnuTLS one, so it is reported as GNUTLS_E_INTERNAL_ERROR and
    // every return value stays a GnuTLS code.
    if (int rv = ngtcp2_crypto_gnutls_configure_client_session(*session); rv != 0) {
        return GNUTLS_E_INTERNAL_ERROR;
    }
    if (int rv = common_setup(*session, context, conn_ref); rv != 0) {
        return rv;
    }
    if (int rv = set_alpns(*session, alpns, 0); rv != 0) {
        return rv;
    }
    // With no server name there is neither SNI nor a cache lookup, so such a client always makes a
    // full handshake.
    if (!server_name.empty()) {
        if (int rv = gnutls_server_name_set(*session, GNUTLS_NAME_DNS, server_name.data(),
                                            server_name.size());
            rv != 0) {
            return rv;
        }
        if (auto saved = context.session_cache().get(server_name)) {
            // A session the library no longer accepts just means a full handshake.
            gnutls_session_set_data(*session, saved->data(), saved->size());
        }
    }
    // tls_ticket_hook runs after each NewSessionTicket message of the handshake.
    gnutls_handshake_set_hook_function(*session, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET,
                                       GNUTLS_HOOK_POST, tls_ticket_hook);
    return 0;
}

int make_server_session(gnutls_session_t* session, const TlsContext& context,
                        const std::vector<std::string>& alpns, void* conn_ref) {
    if (int rv = gnutls_init(session, GNUTLS_SERVER | init_flags(context)); rv != 0) {
        return rv;
    }
    if (int rv = ngtcp2_crypto_gnutls_configure_server_session(*session); rv != 0) {
        return GNUTLS_E_INTERNAL_ERROR;
    }
    if (int rv = common_setup(*session, context, conn_ref); rv != 0) {
        return rv;
    }
    // The server's order wins; a client that offers protocols but none of
    // these is refused with no_application_protocol.
    if (int rv = set_alpns(*session, alpns, GNUTLS_ALPN_SERVER_PRECEDENCE | GNUTLS_ALPN_MANDATORY);
        rv != 0) {
        return rv;
    }
    // Mutual authentication: a client that sends no certificate fails the handshake.
    gnutls_certificate_server_set_request(*session, GNUTLS_CERT_REQUIRE);
    // Every server session of a context uses the same ticket key, so a ticket issued on one
    // connection can resume on another.
    if (int rv = gnutls_session_ticket_enable_server(*session, &context.credentials().ticket_key);
        rv != 0) {
        return rv;
    }
    return 0;
}

}  // namespace pellix::quic
