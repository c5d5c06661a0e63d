// Inside the QUIC folder: GnuTLS sessions for one connection. Not part of the
// public surface.
#pragma once

#include <gnutls/gnutls.h>

#include <string>
#include <vector>

#include "pellix/quic/tls.hpp"

namespace pellix::quic {

struct GnutlsCredentials {
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_priority_t priority = nullptr;
    gnutls_datum_t ticket_key{nullptr, 0};
    ~GnutlsCredentials();
};

// Both return a GnuTLS error code (0 on success). `conn_ref` becomes the
// session's pointer (the ngtcp2 crypto layer finds its connection there).
int make_client_session(gnutls_session_t* session, const TlsContext& context,
                        const std::vector<std::string>& alpns, const std::string& server_name,
                        void* conn_ref);
int make_server_session(gnutls_session_t* session, const TlsContext& context,
                        const std::vector<std::string>& alpns, void* conn_ref);

// Defined by the connection code, which owns what the session pointer leads to.
int tls_verify_peer(gnutls_session_t session);
int tls_ticket_hook(gnutls_session_t session, unsigned int type, unsigned int when,
                    unsigned int incoming, const gnutls_datum_t* message);

}  // namespace pellix::quic
