// Fuzz target: bytes as a peer's certificate. The node-certificate check,
// the raw-key reader and the server-name reader must refuse damage with an
// error, never crash, and accept only what they can show is valid.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "pellix/endpoint/node_cert.hpp"
#include "pellix/endpoint/tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pellix;
    const std::span<const uint8_t> input(data, size);
    if (auto cert = verify_peer_certificate(input)) {
        // Accepted: the node key must have signed the certificate's key.
        if (!cert->node_key) {
            std::abort();
        }
    }
    if (auto key = parse_raw_public_key(input)) {
        if (raw_public_key_certificate(*key).size() != size) {
            std::abort();
        }
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto key = decode_server_name(text)) {
        if (!decode_server_name(encode_server_name(*key))) {
            std::abort();
        }
    }
    std::vector<std::vector<uint8_t>> chain{std::vector<uint8_t>(input.begin(), input.end())};
    NodeVerifier(TlsAuthentication::RawPublicKey).verify_client_cert(chain);
    NodeVerifier(TlsAuthentication::X509).verify_client_cert(chain);
    return 0;
}
